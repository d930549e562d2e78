// The UI's language from the locale variables, as gettext-translated desktop programs pick
// theirs: LC_ALL over LC_MESSAGES over LANG, and LANGUAGE's list before them unless they
// name the C locale.
#include "vorn_vpn_kit/src/utils/ui_locale.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "src/utils/tr.h"

namespace vorn::ui::test {
namespace {

TEST(UiLocale, FollowsTheLocaleVariablesAndLanguageListAsGettextDoes) {
  struct Case {
    std::map<std::string, QString> environment;
    const char* language;  // Tr's
  };
  const Case cases[] = {
      {{}, "en"},
      {{{"LANG", "zh_TW.UTF-8"}}, "zh-TW"},
      {{{"LANG", "zh_HK.UTF-8"}}, "zh-TW"},
      {{{"LANG", "zh_CN.UTF-8"}}, "zh-CN"},
      {{{"LANG", "de_DE.UTF-8"}}, "en"},
      // LANGUAGE is not heard in the C locale, and no locale set is the C locale.
      {{{"LANGUAGE", "zh_TW"}}, "en"},
      {{{"LANG", "C"}, {"LANGUAGE", "zh_TW"}}, "en"},
      {{{"LANG", "POSIX"}, {"LANGUAGE", "zh_TW"}}, "en"},
      {{{"LC_ALL", "C"}, {"LANG", "en_US.UTF-8"}, {"LANGUAGE", "zh_TW"}}, "en"},
      // Any other locale gives way to LANGUAGE, C.UTF-8 among them.
      {{{"LANG", "en_US.UTF-8"}, {"LANGUAGE", "zh_TW"}}, "zh-TW"},
      {{{"LANG", "C.UTF-8"}, {"LANGUAGE", "zh_TW"}}, "zh-TW"},
      {{{"LANG", "zh_TW.UTF-8"}, {"LANGUAGE", "en"}}, "en"},
      {{{"LANG", "en_US.UTF-8"}, {"LANGUAGE", "zh_Hant"}}, "zh-TW"},
      {{{"LANG", "en_US.UTF-8"}, {"LANGUAGE", "zh"}}, "zh-CN"},
      // A list: its first language the UI has; none of them: untranslated, so English.
      {{{"LANG", "en_US.UTF-8"}, {"LANGUAGE", "de:zh_CN:zh_TW"}}, "zh-CN"},
      {{{"LANG", "zh_TW.UTF-8"}, {"LANGUAGE", "de:fr"}}, "en"},
      {{{"LANG", "zh_TW.UTF-8"}, {"LANGUAGE", ":"}}, "zh-TW"},
      // LC_ALL over LC_MESSAGES over LANG; an empty variable is not set.
      {{{"LC_ALL", "zh_CN.UTF-8"}, {"LC_MESSAGES", "zh_TW.UTF-8"}, {"LANG", "en_US.UTF-8"}}, "zh-CN"},
      {{{"LC_MESSAGES", "zh_TW.UTF-8"}, {"LANG", "zh_CN.UTF-8"}}, "zh-TW"},
      {{{"LC_MESSAGES", "C"}, {"LANG", "zh_TW.UTF-8"}, {"LANGUAGE", "zh_CN"}}, "en"},
      {{{"LC_ALL", ""}, {"LC_MESSAGES", "zh_TW.UTF-8"}}, "zh-TW"},
      {{{"LC_ALL", "zh_TW.UTF-8@euro"}}, "zh-TW"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& [name, value] : c.environment) shown += name + "=" + value.toStdString() + " ";
    const QLocale locale = localeFromEnvironment([&](const char* name) {
      const auto it = c.environment.find(name);
      return it == c.environment.end() ? QString() : it->second;
    });
    EXPECT_EQ(Tr::languageFor(locale).toStdString(), c.language) << shown;
  }
}

}  // namespace
}  // namespace vorn::ui::test
