/*
 * Maps a locale to one of three language keys, then uses that key to pick among a node's name
 * fields, falling back to the plain name when the chosen Chinese field is empty.
 */
#include "src/utils/node_name_localizer.h"

#include "vorn_vpn_kit/src/utils/ui_locale.h"

namespace vorn::ui {

QString NodeNameLocalizer::languageKeyFor(const QLocale& locale) {
  if (locale.script() == QLocale::TraditionalHanScript) return QStringLiteral("zh-Hant");
  if (locale.language() != QLocale::Chinese) return QStringLiteral("en");
  // Traditional script wins for any language; non-Chinese is English; a Chinese locale with HK or
  // TW in its codes is Traditional. Example: zh_Hans_HK gives "zhHansHK", which contains HK, so
  // zh-Hant.
  const QString text = QLocale::languageToCode(locale.language()) + QLocale::scriptToCode(locale.script()) +
                       QLocale::territoryToCode(locale.territory());
  if (text.contains(QLatin1String("HK")) || text.contains(QLatin1String("TW"))) return QStringLiteral("zh-Hant");
  return QStringLiteral("zh-Hans");
}

NodeNameLocalizer& NodeNameLocalizer::instance() {
  // Built on the first call from uiLocale() and kept for the process.
  static NodeNameLocalizer localizer{uiLocale()};
  return localizer;
}

QString NodeNameLocalizer::localizedName(const vorn::VpnNode& node) const {
  if (key_ == QLatin1String("zh-Hans") && !node.name_zh_hans().empty()) {
    return QString::fromStdString(node.name_zh_hans());
  }
  if (key_ == QLatin1String("zh-Hant") && !node.name_zh_hant().empty()) {
    return QString::fromStdString(node.name_zh_hant());
  }
  return QString::fromStdString(node.name());
}

}  // namespace vorn::ui
