// The statistics report as it reaches the test API server through the facade and the real
// local service, with what the service adds.
#include <gtest/gtest.h>

#include <QDateTime>

#include "e2e/support/service_world.h"
#include "src/user_statistics_manager.h"
#include "support/facade_world.h"
#include "support/text.h"
#include "support/wait.h"
#include "vorn_vpn_kit/src/utils/app_version.h"

namespace vorn::ui::test {
namespace {

using namespace std::chrono_literals;

TEST(Statistics, TheReportReachesTheServerWithTheServicesStatusAndASecondInitializeOnlyWarns) {
  ServiceWorld w;
  // Stored before the user starts so that the report can read it; the stored 2 is expected to
  // arrive as UNSATISFIED.
  ASSERT_TRUE(w.ui.storage().write(q("satisfaction_status"), 2));
  auto user = w.ui.startUser();
  ASSERT_TRUE(user);
  ASSERT_TRUE(w.start(user->secureId()));
  ASSERT_TRUE(waitUntil([&] { return w.ui.api().hasConfig(); }, 60s));

  // These node values are expected back in the report as the connected node's ip, country and
  // name.
  w.api->updateVpnStatus(true, q("203.0.113.9"), q("JP"), q("Tokyo"));
  // A round trip behind the status, so the service has read it before the report.
  std::optional<Result<vorn::ChatRoomsResponse, ApiError>> rooms;
  w.api->chatGetRooms(nullptr, [&](auto r) { rooms = std::move(r); });
  ASSERT_TRUE(waitUntil([&] { return rooms.has_value(); }, 60s));

  // Taken in seconds before initialize, so the report's timestamp must fall between this value and
  // the time after the report arrives.
  const qint64 before = QDateTime::currentSecsSinceEpoch();
  // initialize sends one report without any further call; the test waits for it at the server,
  // since nothing calls back.
  UserStatisticsManager::initialize({*w.api, w.ui.api(), testDevice()});
  ASSERT_TRUE(waitUntil([&] { return w.requestsOf(vorn::USER_STATISTICS).size() == 1; }, 60s));
  const vorn::PbMessage sent = w.requestsOf(vorn::USER_STATISTICS)[0];
  const vorn::UserStatisticsRequest& r = sent.user_statistics_request();
  EXPECT_EQ(r.device_id(), user->secureId().toStdString());
  EXPECT_GE(r.statistics_timestamp(), before);
  EXPECT_LE(r.statistics_timestamp(), QDateTime::currentSecsSinceEpoch());
  EXPECT_EQ(r.device_name(), "host-1");
  EXPECT_EQ(r.os_type(), "linux");
  EXPECT_EQ(r.os_version(), "TestOS 1.0");
  EXPECT_EQ(r.device_model(), "Unknown");
  EXPECT_EQ(r.client_version(), AppVersion::fromPlatform().canonical().toStdString());
  EXPECT_EQ(r.language(), "zh");
  EXPECT_EQ(r.time_zone(), QDateTime::currentDateTime().timeZoneAbbreviation().toStdString());
  EXPECT_EQ(r.country_code(), "CN");
  EXPECT_EQ(r.client_ip(), "198.51.100.7");
  EXPECT_EQ(r.store_front_country(), "CN");
  EXPECT_EQ(r.satisfaction_status(), vorn::UNSATISFIED);
  // Filled in by the service.
  EXPECT_TRUE(r.is_vpn_connected());
  EXPECT_EQ(r.connected_node_ip(), "203.0.113.9");
  EXPECT_EQ(r.connected_node_country(), "JP");
  EXPECT_EQ(r.connected_node_name(), "Tokyo");
  EXPECT_EQ(r.node_speeds_size(), 0);

  const QStringList lines = w.ui.log().messages(q("STATS_MANAGER"));
  // The sent line is logged before the initialized line, and nothing else is logged under this
  // tag.
  EXPECT_EQ(lines, QStringList({q("已发送一次用户统计"), q("UserStatisticsManager initialized")}));

  UserStatisticsManager::initialize({*w.api, w.ui.api(), testDevice()});
  EXPECT_TRUE(w.ui.log().has(q("UserStatisticsManager already initialized")));
  // After the warning, 300 ms of event processing must bring no second report.
  spin(300ms);
  EXPECT_EQ(w.requestsOf(vorn::USER_STATISTICS).size(), 1u);
}

}  // namespace
}  // namespace vorn::ui::test
