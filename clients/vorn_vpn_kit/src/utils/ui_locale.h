// The locale whose language the UI speaks, chosen from the environment the way desktop
// programs translated with gettext choose theirs: the locale of the messages is the first of
// LC_ALL, LC_MESSAGES and LANG that is set; unless that is the C locale ("C" or "POSIX",
// also when none is set), LANGUAGE, a list of languages separated by colons, goes before it
// and its first language that the UI has wins. A LANGUAGE that names none of them leaves the
// UI in English, as gettext leaves a program untranslated.
#pragma once

#include <QLocale>
#include <QString>
#include <functional>

namespace vorn::ui {

// The variable's value, empty when it is not set.
using EnvironmentLookup = std::function<QString(const char* name)>;

QLocale localeFromEnvironment(const EnvironmentLookup& environment);
// The same for this process's environment.
QLocale uiLocale();

}  // namespace vorn::ui
