// The home screen's connection flow and the settings page's reconnect and restart over the
// UI core's real VPN control, talking to the host's own plugin and tunnel manager: each way
// a start can fail reaches the screens in the host's own order and shows one dialog at most.
#include <gtest/gtest.h>

#include "pages/settings_popup_state.h"
#include "support/dialog_expectations.h"
#include "support/wired_world.h"

namespace vorn::ui::test {
namespace {

using OnStart = ScriptedSystemTunnel::OnStart;
using OnStop = ScriptedSystemTunnel::OnStop;

const vorn::VpnNode kTokyo = node("JP1", "jp", "203.0.113.7");
const vorn::VpnNode kOsaka = node("JP2", "jp", "203.0.113.8");

bool connectedTo(WiredWorld& w, const vorn::VpnNode& n) {
  return w.kit.status() == VpnStatus::connected && w.system.lastStartText("server_ip") == n.ip();
}

TEST(WiredConnectionFlow, RestoredNodeConnectsThroughTheHostAndATapDisconnects) {
  WiredWorld w;
  w.fakes.api.setConfig(configFor("US"));
  w.fakes.user.setCurrent({kTokyo, NodeSelectionReason::userSelection});
  w.start();
  ASSERT_TRUE(waitUntil([&] { return connectedTo(w, kTokyo); }));
  EXPECT_EQ(w.home->vpnStatusName(), QStringLiteral("connected"));
  ASSERT_TRUE(waitUntil([&] { return !w.home->busy(); }));
  w.home->handleVpnToggle();
  ASSERT_TRUE(waitUntil([&] { return w.kit.status() == VpnStatus::disconnected; }));
  EXPECT_EQ(w.system.stops(), 1);
  QStringList calls = w.fakes.api.calls();
  calls.removeAll(QStringLiteral("chatRegister"));
  EXPECT_EQ(calls, (QStringList{"updateVpnStatus:false", "updateVpnStatus:true,203.0.113.7,jp,Node JP1",
                                "notifyNetworkChange", "updateVpnStatus:false", "notifyNetworkChange"}));
  EXPECT_TRUE(w.dialogs.isEmpty());
}

struct FailureCase {
  const char* name;
  std::function<void(WiredWorld&)> script;
  bool hostPlugin;
  bool withConfig;
  const char* title;    // key of the one dialog's title, or none
  const char* content;  // a text the dialog's content holds
};

class WiredFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(WiredFailureTest, EachFailedStartShowsOneDialogAtMost) {
  const FailureCase& c = GetParam();
  WiredWorld w(c.hostPlugin);
  if (c.withConfig) w.fakes.api.setConfig(configFor("US"));
  w.fakes.user.setCurrent({kTokyo, NodeSelectionReason::automatic});
  if (c.script) c.script(w);
  w.start();
  w.home->handleVpnToggle();
  ASSERT_TRUE(waitUntil([&] { return w.kit.status() == VpnStatus::connecting; }));
  ASSERT_TRUE(waitUntil([&] { return w.kit.status() == VpnStatus::disconnected; }));
  // Whatever the host still has to say about this attempt arrives meanwhile.
  spin(150ms);
  if (!expect_only_dialog(w.dialogs, w.fakes.tr, c.title, c.content)) return;
}

INSTANTIATE_TEST_SUITE_P(
    HostOrders, WiredFailureTest,
    ::testing::Values(
        // The host replies to "startVpn", then reports the refusal.
        FailureCase{"SystemRefusesTheStart", [](WiredWorld& w) { w.system.refuseStarts("权限被拒绝"); }, true, true,
                    "connectionFailedAlertTitle", "权限被拒绝"},
        // No configuration can be created: the host's own failure text.
        FailureCase{"NoTunnelConfiguration",
                    [](WiredWorld& w) {
                      std::lock_guard lock(w.world->mutex);
                      w.world->failing_saves = 1;
                    },
                    true, true, "connectionFailedAlertTitle", "Failed to create VPN manager"},
        // The provider gave up while connecting: a plain "Disconnected", no failure to show.
        FailureCase{"ProviderGivesUp", [](WiredWorld& w) { w.system.onStart = OnStart::fail; }, true, true, nullptr,
                    nullptr},
        // The provider could not make its device without CAP_NET_ADMIN: how to grant it.
        FailureCase{"ProviderLacksNetworkAdmin",
                    [](WiredWorld& w) {
                      w.system.onStart = OnStart::fail;
                      w.system.failWith =
                          ne::network_admin_required("cannot create the tunnel interface: Operation not permitted");
                    },
                    true, true, "adminRequiredTitle", "CAP_NET_ADMIN"},
        // The host saw that the provider could never get it and launched nothing.
        FailureCase{"ProviderCannotGetNetworkAdmin",
                    [](WiredWorld& w) {
                      w.system.refuseStarts(ne::network_admin_required("vornvpn-tunnel cannot get CAP_NET_ADMIN"));
                    },
                    true, true, "adminRequiredTitle", "CAP_NET_ADMIN"},
        // Nobody answers on the host's side: the start fails in the UI with two pairs.
        FailureCase{"NoHostHandler", nullptr, false, true, "connectionFailedAlertTitle", "unknown error"},
        FailureCase{"RefusalWithoutConfiguration", [](WiredWorld& w) { w.system.refuseStarts("x"); }, true, false,
                    nullptr, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WiredConnectionFlow, TwoRefusedStartsShowTwoDialogs) {
  WiredWorld w;
  w.fakes.api.setConfig(configFor("US"));
  w.fakes.user.setCurrent({kTokyo, NodeSelectionReason::automatic});
  w.system.refuseStarts("one");
  w.start();
  w.home->handleVpnToggle();
  ASSERT_TRUE(waitUntil([&] { return w.dialogs.size() == 1; }));
  w.system.refuseStarts("two");
  ASSERT_TRUE(waitUntil([&] { return !w.home->busy(); }));
  w.home->handleVpnToggle();
  ASSERT_TRUE(waitUntil([&] { return w.dialogs.size() == 2; }));
  EXPECT_TRUE(w.dialogs[1].value("content").toString().contains(QStringLiteral("two")));
  spin(100ms);
  EXPECT_EQ(w.dialogs.size(), 2);
}

// The node kept from the last run connects by itself once the screen is up.
bool connectsToTheRestoredNode(WiredWorld& w) {
  w.fakes.api.setConfig(configFor("US"));
  w.fakes.user.setCurrent({kTokyo, NodeSelectionReason::userSelection});
  w.start();
  return waitUntil([&] { return connectedTo(w, kTokyo); }) && waitUntil([&] { return !w.home->busy(); });
}

// The provider stops a connected tunnel with an error (its interface went away): the host's
// report reaches the screen as the connection-lost dialog with the provider's reason.
TEST(WiredConnectionFlow, ATunnelThatStopsWithAnErrorWhileConnectedShowsWhy) {
  WiredWorld w;
  ASSERT_TRUE(connectsToTheRestoredNode(w));
  w.system.dropWith(vpn_kit::TunnelError{"com.dorvex.vpn1.Tunnel", -4, "The tunnel interface vorn0 went down"});
  ASSERT_TRUE(waitUntil([&] { return w.kit.status() == VpnStatus::disconnected; }));
  spin(150ms);
  if (!expect_only_dialog(w.dialogs, w.fakes.tr, "connectionLostAlertTitle", "the tunnel interface vorn0 went down")) {
    return;
  }
  EXPECT_EQ(w.home->vpnStatusName(), QStringLiteral("disconnected"));
}

// The user stops the tunnel and the provider's undo leaves the resolver changed: the stop
// ends with the provider's error, the host's report carries its reason into VPN control's
// error pair, and the screen says in the user's language that the VPN is off but settings it
// changed could not be put back, why, and what puts them back. A clean stop shows nothing.
TEST(WiredConnectionFlow, AUserStopThatCouldNotRestoreTheSettingsShowsWhyInTheUsersLanguage) {
  const std::string notRestored =
      "network settings not fully restored: /etc/resolv.conf is a directory, not a file that its backup can go back "
      "into; the backup stays at /var/lib/vornvpn/resolv.conf.backup";
  const QString why = QStringLiteral(
      "/etc/resolv.conf is a directory, not a file that its backup can go back into; the backup stays at "
      "/var/lib/vornvpn/resolv.conf.backup");
  struct Case {
    const char* name;
    QLocale locale;
    bool restored;
    QString content;  // the dialog's whole text, when there is one
  } cases[] = {
      {"a clean stop", QLocale(QLocale::English, QLocale::UnitedStates), true, QString()},
      {"English", QLocale(QLocale::English, QLocale::UnitedStates), false,
       QStringLiteral("The VPN is off, but some network settings it had changed could not be put back: ") + why +
           QStringLiteral(".\n\nOnce that is put right, run “/opt/vornvpn/vornvpn-tunnel --cleanup” in a terminal, or "
                          "connect again (now or after restarting VornVPN): either puts the settings back as they "
                          "were.")},
      {"Simplified Chinese", QLocale(QLocale::Chinese, QLocale::China), false,
       QStringLiteral("VPN 已关闭，但它更改过的部分网络设置未能还原：") + why +
           QStringLiteral("。\n\n解决上述问题后，在终端中运行“/opt/vornvpn/vornvpn-tunnel --cleanup”，或重新连接（现在或重启 "
                          "VornVPN 后均可），即可将这些设置恢复原样。")},
      {"Traditional Chinese", QLocale(QLocale::Chinese, QLocale::TraditionalHanScript, QLocale::Taiwan), false,
       QStringLiteral("VPN 已關閉，但它變更過的部分網路設定未能還原：") + why +
           QStringLiteral("。\n\n解決上述問題後，在終端機中執行「/opt/vornvpn/vornvpn-tunnel --cleanup」，或重新連線（現在或重新"
                          "啟動 VornVPN 後皆可），即可將這些設定恢復原樣。")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WiredWorld w;
    w.fakes.tr.setLocale(c.locale);
    ASSERT_TRUE(connectsToTheRestoredNode(w));
    if (!c.restored) w.system.stopWith = ne::settings_error(ne::kNetworkSettingsFailed, notRestored);
    w.home->handleVpnToggle();
    ASSERT_TRUE(waitUntil([&] { return w.kit.status() == VpnStatus::disconnected; }))
        << "waiting for the host to report the stop";
    EXPECT_EQ(w.system.stops(), 1);
    if (c.restored) {
      spin(150ms);
      EXPECT_TRUE(w.dialogs.isEmpty());
      EXPECT_FALSE(w.kit.error().type.has_value());
      continue;
    }
    EXPECT_EQ(w.kit.error().type, QStringLiteral("GenericCreateTunError"));
    EXPECT_EQ(w.kit.error().detail, QString::fromStdString(notRestored));
    ASSERT_TRUE(waitUntil([&] { return !w.dialogs.isEmpty(); })) << "waiting for the connection-lost dialog";
    spin(150ms);
    if (!expect_only_dialog(w.dialogs, w.fakes.tr, "connectionLostAlertTitle", "")) continue;
    EXPECT_EQ(w.dialogs.first().value("content").toString(), c.content);
    EXPECT_FALSE(w.dialogs.first().value("antivirusNotice").toBool());
  }
}

// Another node picked while connected, and the stop before it cannot put the settings back:
// one dialog says so, and no connect follows that would fail on the same cause with a second
// dialog. The screen is free for the next tap.
TEST(WiredConnectionFlow, ANodeSwitchWhoseStopCouldNotRestoreShowsOneDialogAndConnectsNothing) {
  WiredWorld w;
  ASSERT_TRUE(connectsToTheRestoredNode(w));
  w.system.stopWith = ne::settings_error(
      ne::kNetworkSettingsFailed,
      "network settings not fully restored: /etc/resolv.conf is a directory, not a file that its backup can go back "
      "into; the backup stays at /var/lib/vornvpn/resolv.conf.backup");
  w.fakes.user.selectVpnNode(kOsaka);
  ASSERT_TRUE(waitUntil([&] { return w.system.stops() == 1; }));
  ASSERT_TRUE(waitUntil([&] { return !w.dialogs.isEmpty() && !w.home->busy(); }))
      << "waiting for the stop's dialog and the end of the switch";
  spin(150ms);
  if (!expect_only_dialog(w.dialogs, w.fakes.tr, "connectionLostAlertTitle", "The VPN is off, but")) return;
  EXPECT_EQ(w.system.starts(), 1u);
  EXPECT_EQ(w.kit.status(), VpnStatus::disconnected);
  EXPECT_EQ(w.fakes.log.starting(QStringLiteral("断开时出错 (GenericCreateTunError)，不再连接到新节点: Node JP2 (Home)")).size(), 1);
  EXPECT_FALSE(w.fakes.log.has(QStringLiteral("开始连接到目标节点: Node JP2 (Home)")));
  // The node picked stays the current one: a tap connects to it.
  w.system.stopWith.reset();
  w.home->handleVpnToggle();
  ASSERT_TRUE(waitUntil([&] { return connectedTo(w, kOsaka); }));
  EXPECT_EQ(w.dialogs.size(), 1);
}

TEST(WiredConnectionFlow, ReconnectEndsAtTheLimitWhenTheHostNeverReportsDisconnected) {
  WiredWorld w;
  ASSERT_TRUE(connectsToTheRestoredNode(w));
  w.system.onStop = OnStop::ignore;
  w.fakes.user.selectVpnNode(kOsaka);
  ASSERT_TRUE(waitUntil([&] { return w.system.stops() == 1; }));
  ASSERT_TRUE(waitUntil([&] { return !w.home->busy(); }));
  EXPECT_EQ(w.kit.status(), VpnStatus::disconnecting);
  EXPECT_EQ(w.fakes.log.starting(QStringLiteral("等待断开超时 (Home)")).size(), 1);
  EXPECT_FALSE(w.fakes.log.has(QStringLiteral("开始连接到目标节点: Node JP2 (Home)")));
  EXPECT_EQ(w.system.starts(), 1u);
  EXPECT_EQ(w.home->vpnStatusName(), QStringLiteral("disconnecting"));
}

// The settings page opened over a connected tunnel.
struct WiredSettings {
  WiredSettings() {
    w.fakes.api.setConfig(configFor("CN"));
    w.fakes.user.setCurrent({kTokyo, NodeSelectionReason::automatic});
    timings.disconnectWaitLimit = 300ms;
    timings.restartWaitLimit = 300ms;
  }
  ::testing::AssertionResult connect() {
    w.kit.toggleVpn(QJsonObject{{"server_ip", "203.0.113.7"}, {"mode", "smart"}});
    return waitUntil([&] { return w.kit.status() == VpnStatus::connected; });
  }
  void open() { state = std::make_unique<SettingsPopupViewState>(w.core(), timings); }

  WiredWorld w;
  SettingsTimings timings;
  std::unique_ptr<SettingsPopupViewState> state;
};

TEST(WiredSettings, SmartToGlobalWhileConnectedReconnectsTheSameNodeWithGlobal) {
  WiredSettings s;
  ASSERT_TRUE(s.connect());
  s.open();
  s.state->onGlobalModePressed();
  ASSERT_TRUE(waitUntil([&] { return s.w.system.starts() == 2 && s.w.kit.status() == VpnStatus::connected; }));
  EXPECT_EQ(s.w.system.stops(), 1);
  EXPECT_EQ(s.w.system.lastStartText("mode"), "global");
  EXPECT_EQ(s.w.system.lastStartText("server_ip"), "203.0.113.7");
  const QStringList lines = s.w.fakes.log.starting(QString());
  EXPECT_LT(lines.indexOf(QStringLiteral("VPN 已断开连接")), lines.indexOf(QStringLiteral("开始重新连接到节点: Node JP1 (应用新模式)")));
}

// The routing switch's stop cannot put the settings back: the home screen's dialog says so,
// and the settings page does not connect again to fail on the same cause.
TEST(WiredSettings, ARoutingSwitchWhoseStopCouldNotRestoreConnectsNothing) {
  WiredSettings s;
  ASSERT_TRUE(s.connect());
  s.w.system.stopWith = ne::settings_error(ne::kNetworkSettingsFailed,
                                           "network settings not fully restored: the route 0.0.0.0/0 table 7 stays");
  s.open();
  s.state->onGlobalModePressed();
  ASSERT_TRUE(waitUntil([&] { return s.w.fakes.log.starting(QStringLiteral("断开时出错 (GenericCreateTunError)，不以新模式重连")).size() == 1; }))
      << "waiting for the routing switch to give up";
  spin(100ms);
  EXPECT_EQ(s.w.system.starts(), 1u);
  EXPECT_EQ(s.w.kit.status(), VpnStatus::disconnected);
}

TEST(WiredSettings, AHostThatNeverDisconnectsEndsTheRoutingReconnectAtTheLimit) {
  WiredSettings s;
  ASSERT_TRUE(s.connect());
  s.w.system.onStop = OnStop::ignore;
  s.open();
  s.state->onGlobalModePressed();
  ASSERT_TRUE(waitUntil([&] { return s.w.fakes.log.starting(QStringLiteral("等待断开超时：")).size() == 1; }));
  spin(100ms);
  EXPECT_EQ(s.w.system.starts(), 1u);
  EXPECT_EQ(s.w.kit.status(), VpnStatus::disconnecting);
  EXPECT_FALSE(s.w.fakes.user.smartCnVpnMode());
}

TEST(WiredSettings, RestartWithATunnelWhoseHostNeverAnswersExitsAtTheLimit) {
  WiredSettings s;
  ASSERT_TRUE(s.connect());
  s.w.system.onStop = OnStop::ignore;
  s.open();
  QElapsedTimer clock;
  clock.start();
  s.state->restartNow();
  s.state.reset();  // the page may go meanwhile; the exit still comes
  ASSERT_TRUE(waitUntil([&] { return !s.w.fakes.platform.exitCodes.isEmpty(); }));
  EXPECT_GE(clock.elapsed(), 300 * 95 / 100);  // a coarse timer may fire up to 5 % early
  EXPECT_EQ(s.w.fakes.platform.exitCodes, QList<int>{0});
  EXPECT_EQ(s.w.system.stops(), 1);
  EXPECT_EQ(s.w.kit.status(), VpnStatus::disconnecting);
}

}  // namespace
}  // namespace vorn::ui::test
