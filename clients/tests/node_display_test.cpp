/*
 * Checks two display helpers against tables of cases: SpeedTestResult::parse, which turns the
 * speed probe's comma-separated text into a result, and NodeNameLocalizer, which picks a language
 * key and a node name for a locale. Each failure message names its input, so a broken row is easy
 * to find.
 */
#include <gtest/gtest.h>

#include "src/utils/node_name_localizer.h"
#include "src/utils/speed_test_result.h"

namespace vorn::ui::test {
namespace {

TEST(SpeedTestResult, ParsesTheProbeText) {
  using T = SpeedTestResultType;
  struct Case {
    const char* text;
    SpeedTestResult result;
  };
  // An empty {} is the default result, expected for every refused text. After "success" the second
  // field must be a plain integer: a minus sign passes, but a plus sign, spaces or overflow do
  // not. The third field may be absent; when it is empty, not a number or too large, it becomes no
  // value. Later fields are ignored, keywords are case-sensitive, and nothing may follow "failed".
  const Case cases[] = {
      {"success,7,183", {T::success, 7, 183}},
      {"success,7", {T::success, 7, std::nullopt}},
      {"success,7,", {T::success, 7, std::nullopt}},
      {"success,7,x", {T::success, 7, std::nullopt}},
      {"success,7,183,9", {T::success, 7, 183}},
      {"success,10,0", {T::success, 10, 0}},
      {"success,-1,5", {T::success, -1, 5}},
      {"success,7,99999999999999999999", {T::success, 7, std::nullopt}},
      {"success,x,183", {}},
      {"success,", {}},
      {"success,+7", {}},
      {"success, 7", {}},
      {"success,7 ,183", {}},
      {"success,12345678901234567890,5", {}},
      {"success", {}},
      {"SUCCESS,7,183", {}},
      {"failed", {T::failed, 0, std::nullopt}},
      {"FAILED", {}},
      {"failed,", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SpeedTestResult::parse(QString::fromUtf8(c.text)), c.result) << c.text;
  }
}

TEST(NodeNameLocalizer, LanguageKeyFollowsScriptAndRegion) {
  struct Case {
    const char* locale;
    const char* key;
  };
  // A Traditional script, or TW, HK or MO without a script, gives zh-Hant. Other Chinese, bare zh
  // included, gives zh-Hans, and every non-Chinese locale gives en.
  const Case cases[] = {
      {"zh-Hant-TW", "zh-Hant"}, {"zh-HK", "zh-Hant"}, {"zh-TW", "zh-Hant"}, {"zh-MO", "zh-Hant"},
      {"zh-Hant", "zh-Hant"},    {"zh-CN", "zh-Hans"}, {"zh-Hans", "zh-Hans"}, {"zh-SG", "zh-Hans"},
      {"zh", "zh-Hans"},         {"ja-JP", "en"},      {"en-US", "en"},        {"C", "en"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NodeNameLocalizer::languageKeyFor(QLocale(QString::fromUtf8(c.locale))), QString::fromUtf8(c.key))
        << c.locale;
  }
}

TEST(NodeNameLocalizer, NameFallsBackToThePlainName) {
  vorn::VpnNode node;
  node.set_name("Tokyo 1");
  node.set_name_zh_hans("东京 1");
  struct Case {
    const char* locale;
    const char* name;
  };
  // With only a Simplified name set, zh-TW gets the plain name: there is no fallback across
  // scripts.
  const Case cases[] = {{"zh-CN", "东京 1"}, {"zh-TW", "Tokyo 1"}, {"en", "Tokyo 1"}};
  for (const auto& c : cases) {
    EXPECT_EQ(NodeNameLocalizer(QLocale(QString::fromUtf8(c.locale))).localizedName(node), QString::fromUtf8(c.name));
  }
  node.set_name_zh_hant("東京 1");
  EXPECT_EQ(NodeNameLocalizer(QLocale(QStringLiteral("zh-HK"))).localizedName(node), QStringLiteral("東京 1"));
}

}  // namespace
}  // namespace vorn::ui::test
