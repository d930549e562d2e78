#include <gtest/gtest.h>

#include "support/text.h"
#include "vorn_vpn_kit/src/utils/app_version.h"

namespace vorn::ui::test {
namespace {

TEST(AppVersion, CanonicalAndDisplayForms) {
  EXPECT_EQ((AppVersion{q("1.4.2"), q("57")}.canonical()), q("1.4.2+57"));
  EXPECT_EQ((AppVersion{q("1.4.2"), q("57")}.display()), q("1.4.2 (57)"));
  EXPECT_EQ((AppVersion{q("1.4.2"), QString()}.canonical()), q("1.4.2"));
  EXPECT_EQ((AppVersion{q("1.4.2"), QString()}.display()), q("1.4.2"));
  EXPECT_EQ(AppVersion::canonicalFromPackageInfo({q("2.0.0"), q("9")}), q("2.0.0+9"));
  const AppVersion built = AppVersion::fromPlatform();
  EXPECT_FALSE(built.version.isEmpty());
  EXPECT_TRUE(AppVersion::semverPart(built.canonical()) == built.version);
}

TEST(AppVersion, NormalisesDisplayFormsOnly) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"1.4.2 (57)", "1.4.2+57"}, {"1.4.2(57)", "1.4.2+57"}, {"  1.4.2  ", "1.4.2"},  {"1.4.2+57", "1.4.2+57"},
      {"v1.4.2 (57)", "v1.4.2 (57)"}, {"1.4.2.1 (57)", "1.4.2.1 (57)"}, {"1 (2)", "1+2"}, {"", ""},
      {"   ", ""}, {"1.4.2 (5a)", "1.4.2 (5a)"},
  };
  for (const auto& c : cases) EXPECT_EQ(AppVersion::normalizeForComparison(q(c.in)), q(c.out)) << c.in;
}

TEST(AppVersion, SplitsSemverAndBuildParts) {
  struct Case {
    const char* in;
    const char* semver;
    std::optional<qint64> build;
  };
  const Case cases[] = {
      {"1.4.2+57", "1.4.2", 57},      {"1.4.2 (57)", "1.4.2", 57}, {"1.4.2", "1.4.2", std::nullopt},
      {"1.4.2+", "1.4.2", std::nullopt}, {"1.4.2+x", "1.4.2", std::nullopt}, {"1.4.2+5+6", "1.4.2", std::nullopt},
      {"1.4.2+99999999999999999999", "1.4.2", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AppVersion::semverPart(q(c.in)), q(c.semver)) << c.in;
    EXPECT_EQ(AppVersion::buildPart(q(c.in)), c.build) << c.in;
  }
}

TEST(AppVersion, NewerFollowsSemanticVersioningThenTheBuild) {
  struct Case {
    const char* remote;
    const char* local;
    bool newer;
  };
  const Case cases[] = {
      {"1.4.3", "1.4.2+99", true},
      {"1.10.0", "1.9.9", true},
      {"1.4.2+58", "1.4.2+57", true},
      {"1.4.2+1", "1.4.2", true},
      {"1.4.2 (58)", "1.4.2+57", true},
      {"2", "1.99.99", true},
      {"1.4.2", "1.4.2+57", false},
      {"1.4", "1.4.0", false},
      {"1.4.0", "1.4", false},
      {"1.4.2-beta", "1.4.2", false},
      {"1.4.2", "1.4.2-beta", true},
      {"latest", "1.0.0", false},
      {"1.0.0", "latest", false},
      {"", "1.0.0", false},
      {"1.4.2+57", "1.4.2+57", false},
      {"1.4.2+56", "1.4.2+57", false},
      // Pre-release precedence: numeric identifiers compare as numbers and rank below
      // alphanumeric ones; a shorter set ranks below a longer one with the same start.
      {"1.0.0-alpha.1", "1.0.0-alpha", true},
      {"1.0.0-alpha.beta", "1.0.0-alpha.1", true},
      {"1.0.0-beta", "1.0.0-alpha.beta", true},
      {"1.0.0-beta.11", "1.0.0-beta.2", true},
      {"1.0.0-rc.1", "1.0.0-beta.11", true},
      {"1.0.0", "1.0.0-rc.1", true},
      {"1.0.0-alpha", "1.0.0-alpha.1", false},
      {"1.0.0-1", "1.0.0-a", false},
      {"1.0.0-a", "1.0.0-1", true},
      // Numbers of any length compare by value.
      {"1.0.100000000000000000000", "1.0.99999999999999999999", true},
      {"01.2.3", "1.2.3", false},
      {"1.2.3.4", "1.0.0", false},
      {"1.2.3-", "1.0.0", false},
      {"1.2.3-a..b", "1.0.0", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AppVersion::isNewerVersion(q(c.remote), q(c.local)), c.newer) << c.remote << " vs " << c.local;
  }
}

}  // namespace
}  // namespace vorn::ui::test
