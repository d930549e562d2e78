/*
 * Describes this machine from Qt's system info, the firmware's DMI product name and the UI locale.
 * It also derives from a locale the two language codes that the service and the statistics use.
 */
#include "vorn_vpn_kit/src/device_info.h"

#include <QFile>
#include <QSysInfo>

#include "vorn_vpn_kit/src/utils/ui_locale.h"

namespace vorn::ui {

DeviceInfo DeviceInfo::current() {
  DeviceInfo info;
  info.osVersion = QSysInfo::prettyProductName();
  QFile model(QStringLiteral("/sys/class/dmi/id/product_name"));
  // Reads at most 256 bytes and trims them; a file that cannot be opened leaves the model empty.
  if (model.open(QIODevice::ReadOnly)) info.deviceModel = QString::fromUtf8(model.read(256)).trimmed();
  info.hostName = QSysInfo::machineHostName();
  info.locale = uiLocale();
  return info;
}

QString startLanguage(const QLocale& locale) {
  QString language = QLocale::languageToCode(locale.language());
  const QLocale::Script script = locale.script();
  if (script == QLocale::SimplifiedHanScript || script == QLocale::TraditionalHanScript) {
    language += QLatin1Char('-') + QLocale::scriptToCode(script);
  }
  return language;
}

QString statisticsLanguage(const QString& localeName) {
  return localeName.section(QLatin1Char('_'), 0, 0);
}

}  // namespace vorn::ui
