#include "vorn_vpn_kit/src/utils/ui_locale.h"

#include <QStringList>

namespace vorn::ui {
namespace {

// "zh_TW.UTF-8@modifier" as QLocale reads it: "zh_TW".
QLocale localeNamed(const QString& name) {
  QString bare = name.section(QLatin1Char('@'), 0, 0).section(QLatin1Char('.'), 0, 0);
  return QLocale(bare);
}

bool isCLocale(const QString& name) { return name == QLatin1String("C") || name == QLatin1String("POSIX"); }

// A language the UI has texts in: English, or Chinese in either script.
bool spoken(const QLocale& locale) {
  return locale.language() == QLocale::English || locale.language() == QLocale::Chinese;
}

}  // namespace

QLocale localeFromEnvironment(const EnvironmentLookup& environment) {
  QString messages;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    messages = environment(name);
    if (!messages.isEmpty()) break;
  }
  if (messages.isEmpty() || isCLocale(messages)) return QLocale::c();
  const QStringList languages = environment("LANGUAGE").split(QLatin1Char(':'), Qt::SkipEmptyParts);
  if (languages.isEmpty()) return localeNamed(messages);
  for (const QString& entry : languages) {
    // An entry of the C locale asks for the untranslated texts, which are English.
    if (isCLocale(entry)) return QLocale::c();
    const QLocale locale = localeNamed(entry);
    if (spoken(locale)) return locale;
  }
  return QLocale::c();
}

QLocale uiLocale() {
  return localeFromEnvironment([](const char* name) { return qEnvironmentVariable(name); });
}

}  // namespace vorn::ui
