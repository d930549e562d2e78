/*
 * Checks that the UI settings build their API endpoints from a host on port 443, and that the
 * support, settings and node-file paths nest under XDG_DATA_HOME.
 */
#include <gtest/gtest.h>

#include "support/text.h"
#include "vorn_vpn_kit/src/ui_settings.h"
#include "vorn_vpn_kit/src/utils/app_paths.h"

namespace vorn::ui::test {
namespace {

TEST(UiSettings, ApiEndpointsDeriveFromTheHost) {
  const UiSettings settings{q("api.vorn.test")};
  EXPECT_EQ(settings.apiPort, 443);
  EXPECT_EQ(settings.baseDomain(), q("api.vorn.test:443"));
  EXPECT_EQ(settings.baseUrl(), q("https://api.vorn.test"));
  EXPECT_FALSE(UiSettings::builtIn().apiHost.isEmpty());
  EXPECT_EQ(UiSettings::builtIn().apiPort, 443);
}

TEST(AppPaths, SupportLivesUnderTheXdgDataDirectory) {
  // The environment is set before the first lookup so the support path is predictable. The next
  // two paths are built from that support directory, so one wrong segment shows in all three.
  qputenv("XDG_DATA_HOME", "/tmp/vorn-xdg-data");
  const QString support = AppPaths::supportDirectory();
  EXPECT_EQ(support, q("/tmp/vorn-xdg-data/vornvpn"));
  EXPECT_EQ(AppPaths::settingsDirectory(support), q("/tmp/vorn-xdg-data/vornvpn/VornVPN"));
  EXPECT_EQ(AppPaths::nodeFile(support), q("/tmp/vorn-xdg-data/vornvpn/VornVPN/currentNodeWithReason.bin"));
}

}  // namespace
}  // namespace vorn::ui::test
