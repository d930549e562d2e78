// The user detail page's content: chips, icons, titles, rows and dates.
#include <gtest/gtest.h>

#include "pages/chat/user_detail_model.h"
#include "src/utils/tr.h"
#include "support/chat_test_support.h"

namespace vorn::ui::test {
namespace {

// The cases sit on each side of the 100 and 200 ms bounds, plus a failed probe. Alpha is compared
// within 1 to allow for rounding half opacity to an integer channel.
TEST(UserDetail, ChipColoursByLatency) {
  struct Case {
    int ping;
    QRgb colour;
    int alpha;
  };
  const Case cases[] = {{0, 0x4CAF50, 255},   {99, 0x4CAF50, 255},  {100, 0xFFC107, 255},
                        {199, 0xFFC107, 255}, {200, 0xFF9800, 255}, {-1, 0x9E9E9E, 128}};
  for (const auto& c : cases) {
    // rgb() drops alpha, so colour and opacity are checked apart.
    const QColor colour = speedChipColor(c.ping);
    EXPECT_EQ(colour.rgb(), QColor::fromRgb(c.colour).rgb()) << c.ping;
    EXPECT_NEAR(colour.alpha(), c.alpha, 1) << c.ping;
  }
}

TEST(UserDetail, PlatformIcons) {
  EXPECT_EQ(platformIcon(QStringLiteral("macOS")), QStringLiteral("\ue325"));
  EXPECT_EQ(platformIcon(QStringLiteral("iOS")), QStringLiteral("\ue325"));
  EXPECT_EQ(platformIcon(QStringLiteral("Windows")), QStringLiteral("\ue30c"));
  EXPECT_EQ(platformIcon(QStringLiteral("Linux")), QStringLiteral("\ue324"));
  // An empty type matches none of the substrings and gets the fallback icon.
  EXPECT_EQ(platformIcon(QString()), QStringLiteral("\ue324"));
}

// Covers one fully filled device, one with only its OS set, and a user with no devices at all.
TEST(UserDetail, DevicesWithTheirFactsAndTheFirstTwentyResults) {
  Tr tr(QLocale(QLocale::English, QLocale::UnitedStates));
  const QTimeZone zone("Asia/Shanghai");
  vorn::ChatUserInfoResponse info;
  info.set_user_id("mia");
  info.set_is_admin(false);
  info.set_registered_at(0);
  auto* full = info.add_devices();
  full->set_device_id("DEV-1");
  full->set_device_model("MacBookPro18,3");
  full->set_device_name("mia-mbp");
  full->set_os_type("macOS");
  full->set_os_version("14.4");
  full->set_app_version("1.8.2");
  full->set_is_vpn_connected(true);
  full->set_connected_node_ip("203.0.113.7");
  full->set_connected_node_country("JP");
  full->set_client_ip("198.51.100.2");
  full->set_country("CN");
  full->set_language("zh-CN");
  full->set_time_zone("Asia/Shanghai");
  full->set_last_active(QDateTime(QDate(2025, 3, 6), QTime(22, 5), QTimeZone::utc()).toMSecsSinceEpoch());
  // 25 results, five more than kChipLimit. Ping is 99 + i, so i = 0 gives 99 (still green) and i =
  // 19 gives 118; i = 1 is set to -1 to show ✗.
  for (int i = 0; i < 25; ++i) {
    auto* s = full->add_node_speeds();
    s->set_node_ip("10.0.0." + std::to_string(i));
    // Only the first result has a name; the rest are shown by their IP.
    if (i == 0) s->set_node_name("Tokyo");
    s->set_ping_ms(i == 1 ? -1 : 99 + i);
  }
  auto* bare = info.add_devices();
  bare->set_os_type("Windows");
  // No model, name, app version, VPN or network facts, so every fallback in the model is taken.
  bare->set_os_version("11");

  UserDetailModel model(info, tr, zone);
  EXPECT_EQ(model.firstUsed(), QStringLiteral("-"));
  EXPECT_EQ(model.deviceCount(), 2);
  EXPECT_EQ(model.devicesHeader(), QStringLiteral("Devices (2)"));
  const auto first = model.devices()[0].toMap();
  EXPECT_EQ(first[QStringLiteral("title")], QStringLiteral("MacBookPro18,3"));
  EXPECT_EQ(first[QStringLiteral("subtitle")], QStringLiteral("macOS 14.4  ·  v1.8.2"));
  EXPECT_EQ(first[QStringLiteral("vpnText")], QStringLiteral("VPN: 203.0.113.7 (JP)"));  // no name: the address
  QStringList rows;
  for (const auto& r : first[QStringLiteral("rows")].toList()) {
    rows.append(r.toMap()[QStringLiteral("caption")].toString() + "=" + r.toMap()[QStringLiteral("value")].toString());
  }
  // The row order is the order device() appends them: IP, Lang, TZ, Active.
  EXPECT_EQ(rows, (QStringList{"IP=198.51.100.2  ·  CN", "Lang=zh-CN", "TZ=Asia/Shanghai", "Active=2025-03-07 06:05"}));
  // The header counts all 25 results, not the 20 chips.
  EXPECT_EQ(first[QStringLiteral("speedHeader")], QStringLiteral("Speed tests (25)"));
  const auto chips = first[QStringLiteral("chips")].toList();
  ASSERT_EQ(chips.size(), 20);
  EXPECT_EQ(chips[0].toMap()[QStringLiteral("text")], QStringLiteral("Tokyo 99ms"));
  EXPECT_EQ(chips[1].toMap()[QStringLiteral("text")], QStringLiteral("10.0.0.1 ✗"));
  EXPECT_EQ(chips[19].toMap()[QStringLiteral("text")], QStringLiteral("10.0.0.19 118ms"));

  const auto second = model.devices()[1].toMap();
  EXPECT_EQ(second[QStringLiteral("title")], QStringLiteral("Unknown device"));
  EXPECT_EQ(second[QStringLiteral("subtitle")], QStringLiteral("Windows 11"));
  EXPECT_EQ(second[QStringLiteral("icon")], QStringLiteral("\ue30c"));
  EXPECT_EQ(second[QStringLiteral("vpnText")], QStringLiteral("VPN not connected"));
  EXPECT_TRUE(second[QStringLiteral("rows")].toList().isEmpty());  // last_active 0 hides "Active"
  EXPECT_TRUE(second[QStringLiteral("chips")].toList().isEmpty());

  // Without devices the count is 0, yet the header is still built.
  vorn::ChatUserInfoResponse nobody;
  nobody.set_user_id("zed");
  nobody.set_registered_at(QDateTime(QDate(2025, 3, 6), QTime(22, 5), QTimeZone::utc()).toMSecsSinceEpoch());
  UserDetailModel empty(nobody, tr, zone);
  EXPECT_EQ(empty.deviceCount(), 0);
  EXPECT_EQ(empty.firstUsed(), QStringLiteral("2025-03-07"));
  EXPECT_EQ(empty.devicesHeader(), QStringLiteral("Devices (0)"));
}

}  // namespace
}  // namespace vorn::ui::test
