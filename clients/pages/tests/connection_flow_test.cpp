// The home screen's connection flow over VPN control that behaves as the UI core's (state
// table, order of status and error pairs) and a scripted host.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <algorithm>

#include "support/dialog_expectations.h"
#include "support/screens_world.h"

namespace vorn::ui::test {
namespace {

using testing::HostReport;

const vorn::VpnNode kTokyo = node("JP1", "jp", "203.0.113.7");
const vorn::VpnNode kOsaka = node("JP2", "jp", "203.0.113.8");

class ConnectionFlowTest : public ::testing::Test {
 protected:
  void SetUp() override { w.fakes.api.setConfig(configFor("US")); }

  // The user picked a node before the screen started (a restored node with fastest off).
  void restore(const vorn::VpnNode& n, NodeSelectionReason reason) {
    w.fakes.user.setCurrent({n, reason});
  }
  bool connectedTo(const vorn::VpnNode& n) {
    return w.fakes.vpn.vpnStatus() == VpnStatus::connected && !w.fakes.vpn.starts().isEmpty() &&
           w.fakes.vpn.starts().last().value("server_ip").toString() == QString::fromStdString(n.ip());
  }

  HomeWorld w;
};

TEST_F(ConnectionFlowTest, RestoredNodeConnectsByItselfOnlyWhenFastestModeIsOff) {
  restore(kTokyo, NodeSelectionReason::userSelection);
  w.start();
  EXPECT_TRUE(waitUntil([&] { return connectedTo(kTokyo); }));
  EXPECT_TRUE(w.fakes.log.has(QStringLiteral("用户主动选择了节点，触发连接/重连逻辑...")));
  EXPECT_TRUE(w.fakes.log.has(QStringLiteral("EVENT: node_selected, params: {node_code: JP1, node_name: Node JP1}")));

  HomeWorld fastest;
  fastest.fakes.user.setCurrent({kTokyo, NodeSelectionReason::automatic});
  fastest.start();
  spin(100ms);
  EXPECT_TRUE(fastest.fakes.vpn.starts().isEmpty());
  EXPECT_EQ(fastest.fakes.vpn.vpnStatus(), VpnStatus::disconnected);
}

TEST_F(ConnectionFlowTest, TapWithoutNodeTakesFirstNodeByCountryKeyInFastestModeElseOpensLocations) {
  // Keys out of insertion and hash order; the first non-empty country by key is "jp".
  w.fakes.api.setNodes(nodeList({{"us", {node("US1", "us", "198.51.100.1")}}, {"de", {}}, {"jp", {kOsaka, kTokyo}}}));
  w.start();
  w.home->handleVpnToggle();
  EXPECT_TRUE(waitUntil([&] { return connectedTo(kOsaka); }));
  EXPECT_EQ(w.locations, 0);

  HomeWorld manual;
  manual.fakes.user.setFastestMode(false);
  manual.fakes.api.setNodes(nodeList({{"jp", {kTokyo}}}));
  manual.start();
  manual.home->handleVpnToggle();
  EXPECT_EQ(manual.locations, 1);
  spin(50ms);
  EXPECT_TRUE(manual.fakes.vpn.toggles().isEmpty());
}

TEST_F(ConnectionFlowTest, TapsWhileConnectingOrBusyAreIgnored) {
  restore(kTokyo, NodeSelectionReason::automatic);
  w.fakes.vpn.scriptStart({{}, std::nullopt});  // the host never answers: stays connecting
  w.start();
  w.home->handleVpnToggle();
  w.home->handleVpnToggle();  // within the busy window
  EXPECT_TRUE(w.fakes.log.has(QStringLiteral("正在处理连接状态变更，忽略本次按钮点击")));
  ASSERT_TRUE(waitUntil([&] { return w.fakes.vpn.vpnStatus() == VpnStatus::connecting; }));
  ASSERT_TRUE(waitUntil([&] { return !w.home->busy(); }));
  w.home->handleVpnToggle();
  EXPECT_TRUE(w.fakes.log.has(QStringLiteral("VPN 状态 (VpnStatus.connecting) 不稳定，忽略按钮点击")));
  EXPECT_EQ(w.fakes.vpn.toggles().size(), 1);
  EXPECT_EQ(w.fakes.generator.generatedFor, QStringList{QStringLiteral("JP1")});
}

TEST_F(ConnectionFlowTest, TapWhileConnectedDisconnectsAndReleasesTheBusyFlagSoonAfter) {
  restore(kTokyo, NodeSelectionReason::automatic);
  w.fakes.vpn.setState(VpnStatus::connected);
  w.start();
  w.home->handleVpnToggle();
  EXPECT_TRUE(w.home->busy());
  EXPECT_EQ(w.fakes.vpn.toggles().size(), 1);
  EXPECT_FALSE(w.fakes.vpn.toggles().first().has_value());
  EXPECT_TRUE(waitUntil([&] { return !w.home->busy() && w.fakes.vpn.vpnStatus() == VpnStatus::disconnected; }));
}

TEST_F(ConnectionFlowTest, NodeThatDiffersOnlyInLatencyChangesNothing) {
  restore(kTokyo, NodeSelectionReason::userSelection);
  w.start();
  ASSERT_TRUE(waitUntil([&] { return connectedTo(kTokyo); }));
  vorn::VpnNode probed = kTokyo;
  probed.set_speed_test_result("success,9,12");
  w.fakes.user.setCurrent({probed, NodeSelectionReason::userSelection});
  spin(50ms);
  EXPECT_EQ(w.fakes.vpn.toggles().size(), 1);
  EXPECT_TRUE(w.fakes.log.has(QStringLiteral("节点未发生实质性变化，忽略此次更新")));
}

TEST_F(ConnectionFlowTest, PickingAnotherNodeReconnectsWhileConnectedAndConnectsAtOnceWhileDisconnected) {
  restore(kTokyo, NodeSelectionReason::userSelection);
  w.start();
  ASSERT_TRUE(waitUntil([&] { return connectedTo(kTokyo); }));
  w.fakes.user.selectVpnNode(kOsaka);
  EXPECT_TRUE(w.home->busy());
  ASSERT_TRUE(waitUntil([&] { return connectedTo(kOsaka); }));
  EXPECT_FALSE(w.home->busy());
  const QStringList order = w.fakes.log.starting(QStringLiteral(""));
  const auto at = [&](const QString& line) { return order.indexOf(line); };
  EXPECT_LT(at(QStringLiteral("等待断开完成 (Home)...")), at(QStringLiteral("VPN 已成功断开连接 (Home)")));
  EXPECT_LT(at(QStringLiteral("VPN 已成功断开连接 (Home)")), at(QStringLiteral("开始连接到目标节点: Node JP2 (Home)")));
  // disconnect (no configuration), then the new node's start
  ASSERT_EQ(w.fakes.vpn.toggles().size(), 3);
  EXPECT_FALSE(w.fakes.vpn.toggles()[1].has_value());

  w.fakes.vpn.setState(VpnStatus::disconnected);
  w.fakes.user.selectVpnNode(kTokyo);
  EXPECT_TRUE(w.fakes.log.has(QStringLiteral("VPN 未连接 (VpnStatus.disconnected)，直接连接到新节点: Node JP1")));
  EXPECT_TRUE(waitUntil([&] { return connectedTo(kTokyo); }));
}

TEST_F(ConnectionFlowTest, ReconnectEndsAtTheLimitWhenTheHostNeverReportsDisconnected) {
  restore(kTokyo, NodeSelectionReason::userSelection);
  w.start();
  ASSERT_TRUE(waitUntil([&] { return connectedTo(kTokyo); }));
  w.fakes.vpn.scriptStop({});  // the host never answers the stop
  w.fakes.user.selectVpnNode(kOsaka);
  ASSERT_TRUE(waitUntil([&] { return !w.home->busy(); }));
  EXPECT_EQ(w.fakes.vpn.vpnStatus(), VpnStatus::disconnecting);
  EXPECT_EQ(w.fakes.generator.generatedFor, QStringList{QStringLiteral("JP1")});
  EXPECT_EQ(w.fakes.log.starting(QStringLiteral("等待断开超时 (Home)")).size(), 1);
  EXPECT_FALSE(w.fakes.log.has(QStringLiteral("开始连接到目标节点: Node JP2 (Home)")));
  // The status shows the truth, and a later report still settles it.
  w.fakes.vpn.hostReports({QStringLiteral("Disconnected"), std::nullopt, std::nullopt});
  EXPECT_EQ(w.home->vpnStatusName(), QStringLiteral("disconnected"));
}

TEST_F(ConnectionFlowTest, StatusWatcherReportsEveryConnectAndDisconnectWithTheNode) {
  restore(kTokyo, NodeSelectionReason::userSelection);
  w.start();
  ASSERT_TRUE(waitUntil([&] { return connectedTo(kTokyo); }));
  w.home->handleVpnToggle();
  ASSERT_TRUE(waitUntil([&] { return w.fakes.vpn.vpnStatus() == VpnStatus::disconnected; }));
  QStringList calls = w.fakes.api.calls();
  calls.removeAll(QStringLiteral("chatRegister"));
  EXPECT_EQ(calls, (QStringList{"updateVpnStatus:false",  // the first run, disconnected
                                "updateVpnStatus:true,203.0.113.7,jp,Node JP1", "notifyNetworkChange",
                                "updateVpnStatus:false", "notifyNetworkChange"}));
  EXPECT_TRUE(w.fakes.log.has(QStringLiteral("EVENT: vpn_connection_success, params: {node_code: JP1, node_name: Node JP1}")));
}

TEST_F(ConnectionFlowTest, AttemptStillConnectingAtTheTimerIsOnlyReported) {
  restore(kTokyo, NodeSelectionReason::automatic);
  w.fakes.vpn.scriptStart({{}, std::nullopt});
  w.start();
  w.home->handleVpnToggle();
  const QString event = QStringLiteral(
      "EVENT: vpn_connection_failed, params: {error_type: timeout_unknown_type, error_detail: timeout_no_detail, "
      "final_status: connecting, node_code: JP1, node_name: Node JP1}");
  EXPECT_TRUE(waitUntil([&] { return w.fakes.log.has(event); }));
  EXPECT_EQ(w.fakes.vpn.vpnStatus(), VpnStatus::connecting);
  EXPECT_EQ(w.fakes.vpn.toggles().size(), 1);
}

struct FailureCase {
  const char* name;
  std::vector<HostReport> reports;
  std::optional<QString> channelFailure;
  bool withConfig;
  const char* title;    // key of the one dialog's title, or none
  const char* content;  // a text the content holds
  // Security software is named unless the reason names a cause of this machine.
  bool antivirus = true;
};

class FailureOrderTest : public ConnectionFlowTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureOrderTest, EachFailedAttemptShowsAtMostOneDialog) {
  const FailureCase& c = GetParam();
  if (!c.withConfig) w.fakes.api.setConfig(std::nullopt);
  restore(kTokyo, NodeSelectionReason::automatic);
  w.fakes.vpn.scriptStart({c.reports, c.channelFailure});
  w.start();
  w.home->handleVpnToggle();
  ASSERT_TRUE(waitUntil([&] { return w.fakes.vpn.vpnStatus() == VpnStatus::disconnected && !w.fakes.vpn.starts().isEmpty(); }));
  spin(60ms);
  if (!expect_only_dialog(w.dialogs, w.fakes.tr, c.title, c.content)) return;
  EXPECT_FALSE(w.dialogs.first().value("dismissible").toBool());
  EXPECT_EQ(w.dialogs.first().value("antivirusNotice").toBool(), c.antivirus);
}

const QString kDisconnected = QStringLiteral("Disconnected");
HostReport failed(const char* type, const char* detail) { return {kDisconnected, QString::fromLatin1(type), QString::fromLatin1(detail)}; }
const HostReport kPlain{kDisconnected, std::nullopt, std::nullopt};

INSTANTIATE_TEST_SUITE_P(
    Orders, FailureOrderTest,
    ::testing::Values(
        FailureCase{"HostPairWhileConnecting", {failed("GenericCreateTunError", "Failed to create VPN manager")}, {}, true,
                    "connectionFailedAlertTitle", "the tunnel could not be created"},
        // A configuration folder that cannot be written: the folder and the cause, nothing else.
        FailureCase{"SettingsNotSaved",
                    {failed("GenericCreateTunError", "Failed to create VPN manager: cannot save the tunnel configuration "
                                                     "in /home/u/.config/vornvpn: Read-only file system (errno 30)")},
                    {}, true, "connectionFailedAlertTitle",
                    "VornVPN cannot save its VPN settings: /home/u/.config/vornvpn is on a disk that cannot be written to",
                    false},
        FailureCase{"HostPairThenPlainReport", {failed("VpnConfigParseFailed", "Invalid JSON"), kPlain}, {}, true,
                    "connectionFailedAlertTitle", "Invalid JSON"},
        FailureCase{"PlainReportThenPair", {kPlain, failed("TunEstablishFailed", "no tun")}, {}, true,
                    "connectionFailedAlertTitle", "no tun"},
        FailureCase{"FailureInTheUi", {}, QStringLiteral("INVALID_CONFIG: bad"), true, "connectionFailedAlertTitle",
                    "unknown error"},
        FailureCase{"AdminRequired", {failed("AdminRequired", "CAP_NET_ADMIN missing")}, {}, true, "adminRequiredTitle",
                    "CAP_NET_ADMIN"},
        FailureCase{"UnlistedType", {failed("Weird", "x")}, {}, true, "connectionFailedAlertTitle", "unknown error"},
        FailureCase{"EmptyDetail", {failed("DnsSetupFailed", "")}, {}, true, "connectionFailedAlertTitle",
                    "(DNS could not be set up)."},
        // The start failed and its undo left settings changed: said as a cause of this machine.
        FailureCase{"SettingsNotRestored",
                    {failed("GenericCreateTunError", "network settings not fully restored: /etc/resolv.conf is a "
                                                     "directory, not a file that its backup can go back into")},
                    {}, true, "connectionFailedAlertTitle",
                    "VornVPN could not put back all the network settings it had changed (/etc/resolv.conf is a "
                    "directory, not a file that its backup can go back into)",
                    false},
        FailureCase{"ServiceStopRequest", {failed("ServiceStopRequest", "user")}, {}, true, nullptr, nullptr},
        FailureCase{"TypeNone", {failed("None", "")}, {}, true, nullptr, nullptr},
        FailureCase{"NoType", {kPlain}, {}, true, nullptr, nullptr},
        FailureCase{"NoConfiguration", {failed("GenericCreateTunError", "x")}, {}, false, nullptr, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConnectionFlowTest, WithoutConfigurationOnlyTheLogLineIsWritten) {
  w.fakes.api.setConfig(std::nullopt);
  restore(kTokyo, NodeSelectionReason::automatic);
  w.fakes.vpn.scriptStart({{failed("GenericCreateTunError", "boom")}, std::nullopt});
  w.start();
  w.home->handleVpnToggle();
  EXPECT_TRUE(waitUntil([&] {
    return w.fakes.log.has(QStringLiteral("VPN Error Detected but conditions not met for dialog: Type=GenericCreateTunError, Detail=boom"));
  }));
}

TEST_F(ConnectionFlowTest, TwoFailedAttemptsShowTwoDialogsAndADroppedTunnelItsOwn) {
  restore(kTokyo, NodeSelectionReason::automatic);
  w.fakes.vpn.scriptStart({{failed("GenericCreateTunError", "one")}, std::nullopt});
  w.start();
  w.home->handleVpnToggle();
  ASSERT_TRUE(waitUntil([&] { return w.dialogs.size() == 1; }));
  w.fakes.vpn.scriptStart({{failed("GenericCreateTunError", "two")}, std::nullopt});
  ASSERT_TRUE(waitUntil([&] { return !w.home->busy(); }));
  w.home->handleVpnToggle();
  ASSERT_TRUE(waitUntil([&] { return w.dialogs.size() == 2; }));
  EXPECT_TRUE(w.dialogs[1].value("content").toString().contains(QStringLiteral("two")));

  // Connected, then the tunnel drops with an error: no attempt failed, the user learns that
  // the VPN stopped and why.
  w.fakes.vpn.scriptStart({});
  w.fakes.vpn.scriptStart({{{QStringLiteral("Connected"), std::nullopt, std::nullopt}}, std::nullopt});
  ASSERT_TRUE(waitUntil([&] { return !w.home->busy(); }));
  w.home->handleVpnToggle();
  ASSERT_TRUE(waitUntil([&] { return w.fakes.vpn.vpnStatus() == VpnStatus::connected; }));
  w.fakes.vpn.hostReports(failed("GenericCreateTunError", "The tunnel interface vorn0 went down"));
  ASSERT_TRUE(waitUntil([&] { return w.dialogs.size() == 3; })) << "waited for the dialog of the dropped tunnel";
  EXPECT_TRUE(expect_only_dialog({w.dialogs[2]}, w.fakes.tr, "connectionLostAlertTitle",
                                 "the tunnel interface vorn0 went down"));
  EXPECT_TRUE(w.fakes.log.has(QStringLiteral(
      "VPN connection lost: Type=GenericCreateTunError, Detail=The tunnel interface vorn0 went down. Showing dialog.")));
  spin(50ms);
  EXPECT_EQ(w.dialogs.size(), 3);
}

// What a tunnel that was connected shows when it ends: a dialog of its own for an error, also
// when the error ends a stop the user asked for (its undo left settings changed: the VPN is
// off, and what puts the settings back); none for a clean stop, a stop by request or a plain
// end. The host saying the same once more shows no second dialog.
TEST_F(ConnectionFlowTest, ATunnelThatEndsWithAnErrorShowsTheConnectionLostDialogOnce) {
  const char* const notRestored =
      "network settings not fully restored: /etc/resolv.conf is a directory, not a file that its backup can go back "
      "into; the backup stays at /var/lib/vornvpn/resolv.conf.backup";
  const char* const notRestoredShown =
      "The VPN is off, but some network settings it had changed could not be put back: /etc/resolv.conf is a "
      "directory, not a file that its backup can go back into; the backup stays at "
      "/var/lib/vornvpn/resolv.conf.backup.\n\nOnce that is put right, run “/opt/vornvpn/vornvpn-tunnel --cleanup” in a "
      "terminal, or connect again (now or after restarting VornVPN): either puts the settings back as they were.";
  // A tunnel that ended by itself while connected: it stopped because of a problem.
  const char* const lostNotRestoredShown =
      "The VPN stopped because of a problem: VornVPN could not put back all the network settings it had changed "
      "(/etc/resolv.conf is a directory, not a file that its backup can go back into; the backup stays at "
      "/var/lib/vornvpn/resolv.conf.backup). Your traffic no longer goes through the VPN; connect again to protect it.";
  struct Case {
    const char* name;
    bool user_stop;
    // The UI could not hand the stop over: its "StopError" pair comes before the host's report.
    bool stop_refused;
    std::vector<HostReport> reports;  // while connected (after the stop, with one)
    const char* content;              // a text of the one dialog, or none
  } cases[] = {
      {"an error", false, false, {failed("GenericCreateTunError", "The tunnel engine stopped")},
       "the tunnel engine stopped"},
      {"an error without detail", false, false, {failed("GenericCreateTunError", "")},
       "The VPN stopped because of a problem."},
      {"a plain end", false, false, {kPlain}, nullptr},
      {"an end that could not restore", false, false, {failed("GenericCreateTunError", notRestored)},
       lostNotRestoredShown},
      {"a stop by request", false, false, {failed("ServiceStopRequest", "user")}, nullptr},
      {"the user's stop", true, false, {kPlain}, nullptr},
      {"the user's stop that could not restore", true, false, {failed("GenericCreateTunError", notRestored)},
       notRestoredShown},
      {"the user's stop, ended by request", true, false, {failed("ServiceStopRequest", "user")}, nullptr},
      {"the user's stop, ended with type None", true, false, {failed("None", "")}, nullptr},
      {"the user's stop not handed over, then a plain end", true, true, {kPlain}, nullptr},
      {"the user's stop not handed over, then a restore failure", true, true,
       {failed("GenericCreateTunError", notRestored)}, notRestoredShown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HomeWorld world;
    world.fakes.api.setConfig(configFor("US"));
    world.fakes.user.setCurrent({kTokyo, NodeSelectionReason::automatic});
    world.fakes.vpn.scriptStop(c.user_stop ? c.reports : std::vector<HostReport>{});
    world.start();
    world.home->handleVpnToggle();
    ASSERT_TRUE(waitUntil([&] { return world.fakes.vpn.vpnStatus() == VpnStatus::connected && !world.home->busy(); }));
    if (c.user_stop) {
      world.home->handleVpnToggle();
      ASSERT_EQ(world.fakes.vpn.vpnStatus(), VpnStatus::disconnecting);
      if (c.stop_refused) {
        world.fakes.vpn.setState(VpnStatus::disconnecting, {QStringLiteral("StopError"), QStringLiteral("no host")});
      }
    } else {
      for (const auto& r : c.reports) world.fakes.vpn.hostReports(r);
    }
    ASSERT_TRUE(waitUntil([&] { return world.fakes.vpn.vpnStatus() == VpnStatus::disconnected; }));
    spin(50ms);
    world.fakes.vpn.hostReports(c.reports.back());
    spin(50ms);
    if (!c.content) {
      EXPECT_TRUE(world.dialogs.isEmpty());
      continue;
    }
    EXPECT_TRUE(expect_only_dialog(world.dialogs, world.fakes.tr, "connectionLostAlertTitle", c.content));
    EXPECT_FALSE(world.dialogs.first().value("antivirusNotice").toBool());
  }
}

// Pairs that belong to no attempt: the one present when the watchers are installed, and one
// that arrives while the status already reads disconnected. Each is judged as it comes.
struct LoosePairCase {
  const char* name;
  std::optional<HostReport> atInstall;  // the pair VPN control holds before the first frame
  std::vector<HostReport> later;        // host reports after it, none starting an attempt
  const char* title;                    // key of the one dialog's title, or none
  const char* content;                  // a text the content holds
};

class LoosePairTest : public ConnectionFlowTest, public ::testing::WithParamInterface<LoosePairCase> {};

TEST_P(LoosePairTest, APairOutsideAnAttemptIsJudgedOnceWhileDisconnected) {
  const LoosePairCase& c = GetParam();
  if (c.atInstall) w.fakes.vpn.setState(VpnStatus::disconnected, {c.atInstall->errorType, c.atInstall->errorDetail});
  w.start();
  for (const auto& report : c.later) w.fakes.vpn.hostReports(report);
  // Judging is synchronous with the assignment: whatever it showed is there now.
  if (!expect_only_dialog(w.dialogs, w.fakes.tr, c.title, c.content)) return;
  EXPECT_TRUE(w.fakes.vpn.starts().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, LoosePairTest,
    ::testing::Values(
        LoosePairCase{"PresentAtInstall", failed("VpnConfigParseFailed", "at install"), {}, "connectionFailedAlertTitle",
                      "at install"},
        LoosePairCase{"PresentAtInstallThenRepeated", failed("VpnConfigParseFailed", "at install"),
                      {failed("VpnConfigParseFailed", "at install")}, "connectionFailedAlertTitle", "at install"},
        LoosePairCase{"AdminRequiredAtInstall", failed("AdminRequired", ""), {}, "adminRequiredTitle", ""},
        LoosePairCase{"ArrivesWhileDisconnected", std::nullopt, {failed("TunEstablishFailed", "late")},
                      "connectionFailedAlertTitle", "late"},
        LoosePairCase{"ArrivesAfterAPlainReport", std::nullopt, {kPlain, failed("DnsSetupFailed", "after plain")},
                      "connectionFailedAlertTitle", "after plain"},
        LoosePairCase{"ServiceStopRequest", std::nullopt, {failed("ServiceStopRequest", "user")}, nullptr, nullptr},
        LoosePairCase{"TypeNone", failed("None", ""), {failed("None", "")}, nullptr, nullptr},
        LoosePairCase{"NoType", std::nullopt, {kPlain}, nullptr, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConnectionFlowTest, APairAfterAStoppedConnectionShowsTheDialogButAnAttemptKeepsItsOne) {
  restore(kTokyo, NodeSelectionReason::automatic);
  w.fakes.vpn.setState(VpnStatus::disconnected, {QStringLiteral("TunEstablishFailed"), QStringLiteral("old")});
  w.start();
  ASSERT_EQ(w.dialogs.size(), 1);

  // Connected and stopped by the user: the host's late report of a failure is news.
  w.home->handleVpnToggle();
  ASSERT_TRUE(waitUntil([&] { return w.fakes.vpn.vpnStatus() == VpnStatus::connected; }));
  ASSERT_TRUE(waitUntil([&] { return !w.home->busy(); }));
  w.home->handleVpnToggle();
  ASSERT_TRUE(waitUntil([&] { return w.fakes.vpn.vpnStatus() == VpnStatus::disconnected; }));
  w.fakes.vpn.hostReports(failed("GenericCreateTunError", "after stop"));
  ASSERT_EQ(w.dialogs.size(), 2);
  EXPECT_TRUE(w.dialogs[1].value("content").toString().contains(QStringLiteral("after stop")));

  // A failed attempt's pair reported once more after its dialog: still one per attempt.
  w.fakes.vpn.scriptStart({{failed("GenericCreateTunError", "attempt"), failed("VpnConfigMissing", "again")}, std::nullopt});
  ASSERT_TRUE(waitUntil([&] { return !w.home->busy(); }));
  w.home->handleVpnToggle();
  ASSERT_TRUE(waitUntil([&] { return w.dialogs.size() == 3; }, 60s)) << "waiting for the failed attempt's dialog";
  w.fakes.vpn.hostReports(failed("VpnConfigMissing", "later still"));
  spin(50ms);
  EXPECT_EQ(w.dialogs.size(), 3);
}

TEST_F(ConnectionFlowTest, DialogButtonsCloseFirstThenRunTheirAction) {
  restore(kTokyo, NodeSelectionReason::automatic);
  w.fakes.vpn.scriptStart({{failed("AdminRequired", "")}, std::nullopt});
  int support = 0;
  w.start();
  QObject::connect(w.home.get(), &VpnHomePageState::supportRequested, [&] { ++support; });
  w.home->handleVpnToggle();
  ASSERT_TRUE(waitUntil([&] { return w.dialogs.size() == 1; }));
  const QVariantMap dialog = w.dialogs.first();
  const QVariantList actions = dialog.value("actions").toList();
  ASSERT_EQ(actions.size(), 2);
  EXPECT_EQ(actions[0].toMap().value("label").toString(), w.fakes.tr.t("adminRequiredCloseApp"));
  EXPECT_TRUE(actions[1].toMap().value("primary").toBool());
  EXPECT_EQ(dialog.value("additionalInformation").toString(), w.fakes.tr.t("adminRequiredInstructions"));
  w.home->runDialogAction(dialog.value("id").toInt(), 1);
  EXPECT_EQ(support, 1);
  w.home->runDialogAction(dialog.value("id").toInt(), 1);  // the dialog is gone
  EXPECT_EQ(support, 1);
}

// Closing the window is a stop the user asked for: the application is held until the tunnel
// has stopped (one still connecting once it has connected), and when the stop could not put
// the network settings back, until the user has read why; only then may it end. Contact
// support keeps it open instead. A stop that never ends is given up at the quit's limit.
TEST_F(ConnectionFlowTest, ClosingTheWindowHoldsTheQuitUntilTheTunnelHasStoppedAndItsFailureIsRead) {
  const HostReport notRestored = failed("GenericCreateTunError",
                                        "network settings not fully restored: /etc/resolv.conf is a directory, not a "
                                        "file that its backup can go back into");
  enum class Then { ends, endsAtTheLimit, dialogThenOk, dialogThenSupport };
  struct Case {
    const char* name;
    VpnStatus atClose;
    std::vector<HostReport> stop;  // the host's answer to the stop; none: it never answers
    bool held;
    Then then;
  } cases[] = {
      {"no tunnel", VpnStatus::disconnected, {kPlain}, false, Then::ends},
      {"a clean stop", VpnStatus::connected, {kPlain}, true, Then::ends},
      {"a start under way, then a clean stop", VpnStatus::connecting, {kPlain}, true, Then::ends},
      {"a stop that could not restore, read", VpnStatus::connected, {notRestored}, true, Then::dialogThenOk},
      {"a stop that could not restore, then support", VpnStatus::connected, {notRestored}, true,
       Then::dialogThenSupport},
      {"a stop that never ends", VpnStatus::connected, {}, true, Then::endsAtTheLimit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HomeWorld world;
    world.fakes.api.setConfig(configFor("US"));
    world.fakes.user.setCurrent({kTokyo, NodeSelectionReason::automatic});
    world.fakes.vpn.scriptStop(c.stop);
    if (c.atClose == VpnStatus::connecting) world.fakes.vpn.scriptStart({{}, std::nullopt});
    world.start();
    int support = 0;
    QObject::connect(world.home.get(), &VpnHomePageState::supportRequested, [&] { ++support; });
    if (c.atClose != VpnStatus::disconnected) {
      world.home->handleVpnToggle();
      ASSERT_TRUE(waitUntil([&] { return world.fakes.vpn.vpnStatus() == c.atClose && !world.home->busy(); }));
    }
    VpnConnectionFlow& flow = world.home->flow();
    int shown = 0;
    int ends = 0;
    const auto hooks = [&] { return VpnConnectionFlow::QuitHooks{[&] { ++shown; }, [&] { ++ends; }}; };
    QElapsedTimer clock;
    clock.start();
    ASSERT_EQ(flow.holdQuit(hooks()), c.held);
    if (!c.held) continue;
    // Asked again meanwhile: nothing holds the application any more.
    EXPECT_FALSE(flow.holdQuit(hooks()));
    // Taps change nothing while the application ends.
    world.home->handleVpnToggle();
    if (c.atClose == VpnStatus::connecting) {
      EXPECT_EQ(world.fakes.vpn.vpnStatus(), VpnStatus::connecting);
      world.fakes.vpn.hostReports({QStringLiteral("Connected"), std::nullopt, std::nullopt});
    }
    switch (c.then) {
      case Then::ends:
        ASSERT_TRUE(waitUntil([&] { return ends == 1; })) << "waiting for the quit's end after the stop";
        EXPECT_EQ(world.fakes.vpn.vpnStatus(), VpnStatus::disconnected);
        spin(50ms);
        EXPECT_TRUE(world.dialogs.isEmpty());
        EXPECT_EQ(shown, 0);
        break;
      case Then::endsAtTheLimit:
        ASSERT_TRUE(waitUntil([&] { return ends == 1; })) << "waiting for the quit's limit";
        EXPECT_GE(clock.elapsed(), world.timings.quitStopLimit.count() * 95 / 100);
        EXPECT_EQ(world.fakes.vpn.vpnStatus(), VpnStatus::disconnecting);
        break;
      case Then::dialogThenOk:
      case Then::dialogThenSupport: {
        ASSERT_TRUE(waitUntil([&] { return world.dialogs.size() == 1; })) << "waiting for the stop's dialog";
        EXPECT_EQ(shown, 1);
        EXPECT_TRUE(world.dialogs.first().value("content").toString().startsWith(QStringLiteral("The VPN is off, but")))
            << world.dialogs.first().value("content").toString().toStdString();
        // The dialog holds the application past the quit's limit, until it is answered.
        spin(world.timings.quitStopLimit + 100ms);
        EXPECT_EQ(ends, 0);
        EXPECT_TRUE(flow.quitting());
        const bool ok = c.then == Then::dialogThenOk;
        world.home->runDialogAction(world.dialogs.first().value("id").toInt(), ok ? 0 : 1);
        EXPECT_EQ(ends, ok ? 1 : 0);
        EXPECT_EQ(support, ok ? 0 : 1);
        EXPECT_EQ(shown, 1);
        break;
      }
    }
    EXPECT_FALSE(flow.quitting());
    // One stop, and no start after it.
    EXPECT_EQ(std::count(world.fakes.vpn.toggles().begin(), world.fakes.vpn.toggles().end(), std::nullopt), 1);
    EXPECT_EQ(world.fakes.vpn.starts().size(), c.atClose == VpnStatus::disconnected ? 0 : 1);
  }
}

}  // namespace
}  // namespace vorn::ui::test
