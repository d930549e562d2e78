/*
 * Starts a user and the test service before any client configuration is held, then initializes the
 * statistics manager. The first USER_STATISTICS request must carry empty strings for the
 * server-derived fields, an unknown satisfaction and the user's secure id as device id.
 */
#include "src/user_statistics_manager.h"

#include <gtest/gtest.h>

#include "support/facade_world.h"
#include "support/text.h"
#include "support/wait.h"

namespace vorn::ui::test {
namespace {

TEST(UserStatisticsManager, BeforeAnyConfigurationTheServersFieldsAreEmptyTexts) {
  FacadeWorld w;
  auto user = w.ui.startUser();
  ASSERT_TRUE(user);
  ASSERT_TRUE(w.start(user->secureId()));
  ASSERT_FALSE(w.ui.api().hasConfig());
  UserStatisticsManager::initialize({*w.api, w.ui.api(), testDevice()});
  ASSERT_TRUE(waitUntil([&] { return !w.service->receivedOf(vorn::USER_STATISTICS).empty(); }));
  const auto report = w.service->receivedOf(vorn::USER_STATISTICS)[0].user_statistics_request();
  EXPECT_EQ(report.country_code(), "");
  EXPECT_EQ(report.client_ip(), "");
  EXPECT_EQ(report.store_front_country(), "");
  EXPECT_EQ(report.satisfaction_status(), vorn::SATISFACTION_UNKNOWN);
  EXPECT_EQ(report.device_id(), user->secureId().toStdString());
}

}  // namespace
}  // namespace vorn::ui::test
