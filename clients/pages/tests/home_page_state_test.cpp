// The home state apart from the connection flow: badge, server section, spinner, title taps,
// favourites, lifecycle, connectivity, the unread count and the update-check schedule.
#include <gtest/gtest.h>

#include "support/screens_world.h"

namespace vorn::ui::test {
namespace {

using testing::registered;

TEST(HomeBadgeTest, CountsShowUpTo99ThenCapped) {
  struct Case {
    qint64 privateUnread, replyUnread;
    QString badge;
  };
  const Case cases[] = {{0, 0, ""}, {1, 0, "1"}, {90, 9, "99"}, {99, 1, "99+"}, {5000, 0, "99+"},
                        {std::numeric_limits<qint64>::max(), 5, "99+"}};
  for (const auto& c : cases) {
    HomeWorld w;
    w.fakes.api.setAutomaticRegisterReply(registered(c.privateUnread, c.replyUnread));
    w.start();
    spin(30ms);
    EXPECT_EQ(w.home->badgeText(), c.badge) << c.privateUnread << "+" << c.replyUnread;
  }
}

TEST(HomeUnreadTest, OneFetchInFlightOneQueuedAndTheNewestReplyDecides) {
  HomeWorld w;
  w.start();
  ASSERT_EQ(w.fakes.api.pendingRegisters(), 1);
  for (int i = 0; i < 3; ++i) w.fakes.api.pushChat();
  EXPECT_EQ(w.fakes.api.pendingRegisters(), 1);  // the pushes wait behind the fetch in flight
  w.fakes.api.answerRegister(registered(5));
  EXPECT_EQ(w.home->unreadCount(), 5);
  ASSERT_EQ(w.fakes.api.pendingRegisters(), 1);  // exactly one fetch for the three pushes
  w.fakes.api.answerRegister(registered(7));
  EXPECT_EQ(w.home->unreadCount(), 7);
  EXPECT_EQ(w.fakes.api.count("chatRegister"), 2);

  // Failures and unregistered users leave the count as it was.
  w.fakes.api.pushChat();
  w.fakes.api.answerRegister(vorn::err(ApiError::link(QStringLiteral("no response"))));
  w.fakes.api.pushChat();
  w.fakes.api.answerRegister(vorn::ChatRegisterResponse{});
  EXPECT_EQ(w.home->unreadCount(), 7);
  // Closing the support page fetches again.
  w.home->onSupportClosed();
  w.fakes.api.answerRegister(registered(0));
  EXPECT_EQ(w.home->badgeText(), "");
}

TEST(HomeConnectivityTest, BurstOfChangesNotifiesOnceAfterTheLastAndTheFirstReportIsIgnored) {
  HomeWorld w;
  w.start();
  spin(150ms);  // the report delivered on subscription has come and gone
  EXPECT_EQ(w.fakes.api.count("notifyNetworkChange"), 0);
  for (int i = 0; i < 3; ++i) {
    w.fakes.platform.reportConnectivity({ConnectionKind::wifi, ConnectionKind::ethernet});
    spin(30ms);
  }
  w.fakes.api.clearCalls();
  spin(150ms);
  EXPECT_EQ(w.fakes.api.calls(), (QStringList{"notifyNetworkChange", "onForeground"}));

  // No connection at all changes nothing; a pending timer still fires.
  w.fakes.api.clearCalls();
  w.fakes.platform.reportConnectivity({ConnectionKind::none});
  spin(150ms);
  EXPECT_TRUE(w.fakes.api.calls().isEmpty());
  w.fakes.platform.reportConnectivity({ConnectionKind::ethernet});
  w.fakes.platform.reportConnectivity({ConnectionKind::none});
  spin(150ms);
  EXPECT_EQ(w.fakes.api.count("notifyNetworkChange"), 1);
}

TEST(HomeLifecycleTest, ResumePauseAndDetach) {
  HomeWorld w;
  w.fakes.updates.checkResults.push_back({std::nullopt, true, 1, QStringLiteral("1.4.2")});
  w.start();
  w.fakes.api.clearCalls();
  emit w.fakes.platform.resumed();
  EXPECT_EQ(w.fakes.api.calls(), (QStringList{"onForeground", "sendStatisticsOnce"}));
  emit w.fakes.platform.paused();
  emit w.fakes.platform.detached();
  EXPECT_EQ(w.fakes.api.calls().mid(2), (QStringList{"sendStatisticsOnce", "dispose"}));
  w.home->dispose();
  w.fakes.api.clearCalls();
  emit w.fakes.platform.resumed();
  EXPECT_TRUE(w.fakes.api.calls().isEmpty());
}

TEST(HomeUpdateTest, AnAnswerEndsTheChecksOfThisRun) {
  HomeWorld w;
  w.fakes.updates.checkResults.push_back({std::nullopt, true, 2, QStringLiteral("1.4.2")});
  w.start();
  ASSERT_TRUE(waitUntil([&] { return w.fakes.log.has(QStringLiteral("当前已是最新版本，远端版本: 1.4.2")); }));
  EXPECT_EQ(w.fakes.updates.checkLimits, std::vector<int>{5});
  emit w.fakes.platform.resumed();
  spin(60ms);
  EXPECT_EQ(w.fakes.updates.checkLimits.size(), 1u);
  EXPECT_TRUE(w.fakes.log.has(QStringLiteral("开始通过 HTTPS 检查更新，触发原因: startup，剩余最多尝试 5 次")));
}

TEST(HomeUpdateTest, FiveFailedLookupsInOneRunStopTheChecks) {
  HomeWorld w;
  w.fakes.updates.checkResults.push_back({std::nullopt, false, 3, std::nullopt});
  w.start();
  ASSERT_TRUE(waitUntil([&] { return w.fakes.updates.checkLimits.size() == 1; }));
  spin(30ms);
  emit w.fakes.platform.resumed();  // 2 lookups left, then none
  ASSERT_TRUE(waitUntil([&] { return w.fakes.updates.checkLimits.size() == 2; }));
  EXPECT_EQ(w.fakes.updates.checkLimits[1], 2);
  ASSERT_TRUE(waitUntil([&] { return w.fakes.log.has(QStringLiteral("检查更新已达到最大尝试次数 5，本次会话不再重试。")); }));
  emit w.fakes.platform.resumed();
  EXPECT_TRUE(w.fakes.log.has(QStringLiteral("跳过更新检查：已达到最大尝试次数 5。触发原因: resume")));
  spin(30ms);
  EXPECT_EQ(w.fakes.updates.checkLimits.size(), 2u);
  w.home->checkForUpdate(QStringLiteral("resume"));
  EXPECT_TRUE(w.fakes.log.has(QStringLiteral("不再检查更新：本次会话已耗尽最大尝试次数 5。")));
}

TEST(HomeUpdateTest, ANewerVersionOpensTheDialogThatAForcedUpdateKeepsOpen) {
  for (bool forced : {false, true}) {
    HomeWorld w;
    w.fakes.updates.checkResults.push_back(
        {UpdateInfo{QStringLiteral("2.0.0"), QStringLiteral("notes"), QStringLiteral("https://x/y"), forced}, true, 1,
         QStringLiteral("2.0.0")});
    QVariantMap shown;
    std::optional<bool> dismissible;
    w.start();
    QObject::connect(w.home.get(), &VpnHomePageState::updateDialogRequested, [&](const QVariantMap& info, bool d) {
      shown = info;
      dismissible = d;
    });
    ASSERT_TRUE(waitUntil([&] { return dismissible.has_value(); }));
    EXPECT_EQ(*dismissible, !forced);
    EXPECT_EQ(shown.value("version").toString(), "2.0.0");
    EXPECT_TRUE(w.fakes.log.has(QStringLiteral("发现新版本 2.0.0，强制更新: %1").arg(forced ? "true" : "false")));
  }
}

TEST(HomeServerSectionTest, SpinnerRunsUntilTheFirstListWithNodesAndStaysThen) {
  HomeWorld w;
  w.start();
  const QString before = w.home->serversLine();
  EXPECT_TRUE(before.startsWith(QStringLiteral("Allocating servers ")));
  ASSERT_TRUE(waitUntil([&] { return w.home->serversLine() != before; }));
  w.fakes.api.setNodes(nodeList({{"jp", {node("JP1"), node("JP2")}}, {"us", {node("US1", "us")}}}));
  EXPECT_EQ(w.home->serversLine(), QStringLiteral("3 servers available"));
  w.fakes.api.setNodes(nodeList({}));
  const QString frozen = w.home->serversLine();
  spin(100ms);
  EXPECT_EQ(w.home->serversLine(), frozen);
}

TEST(HomeServerSectionTest, NodeLineAndStarFollowUserState) {
  HomeWorld w;
  w.start();
  EXPECT_EQ(w.home->nodeLine(), QStringLiteral("Fastest server"));
  EXPECT_EQ(w.home->starKindName(), "none");
  w.fakes.user.setFastestMode(false);
  EXPECT_EQ(w.home->nodeLine(), QStringLiteral("Select a server"));
  vorn::VpnNode tokyo = node("JP1");
  tokyo.set_name("Tokyo");
  w.fakes.user.setCurrent({tokyo, NodeSelectionReason::automatic});
  EXPECT_EQ(w.home->nodeLine(), QStringLiteral("Tokyo"));
  EXPECT_EQ(w.home->starKindName(), "notFavorite");
  w.home->onStarTapped();
  EXPECT_EQ(w.home->starKindName(), "favorite");
  w.home->onStarTapped();
  EXPECT_EQ(w.snacks, (QStringList{"Added to favourites", "Removed from favourites"}));
  EXPECT_EQ(w.fakes.platform.haptics, (QStringList{"medium", "medium"}));
}

TEST(HomeTitleTest, FiveTapsWithinTheResetTimeAnnounceDeveloperMode) {
  HomeWorld w;
  w.start();
  EXPECT_TRUE(w.home->developerMode());
  for (int i = 0; i < 4; ++i) w.home->onTitleTapped();
  spin(300ms);  // the burst ends
  for (int i = 0; i < 4; ++i) w.home->onTitleTapped();
  EXPECT_TRUE(w.snacks.isEmpty());
  w.home->onTitleTapped();
  EXPECT_EQ(w.snacks, QStringList{"Developer mode activated"});
  EXPECT_TRUE(w.fakes.log.has(QStringLiteral("EVENT: app_started, params: null")));
}

}  // namespace
}  // namespace vorn::ui::test
