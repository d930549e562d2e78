// What the UI tells the local service and the statistics about this machine. On Linux the
// operating system's version is its product name ("Debian GNU/Linux 12 (bookworm)") and the
// hardware model is the firmware's product name.
#pragma once

#include <QLocale>
#include <QString>

namespace vorn::ui {

struct DeviceInfo {
  // The operating-system family the UI names in LOCAL_START.
  static constexpr auto kOsType = "Linux";

  QString osVersion;
  QString deviceModel;  // empty when the firmware names none
  QString hostName;
  QLocale locale;

  static DeviceInfo current();
};

// The language of LOCAL_START: the locale's language code, with the script code after a "-"
// for the Han scripts, which the same language code shares ("en", "zh-Hans", "zh-Hant").
QString startLanguage(const QLocale& locale);

// The language of the statistics: a locale name up to its first "_" ("zh_CN" gives "zh").
QString statisticsLanguage(const QString& localeName);

}  // namespace vorn::ui
