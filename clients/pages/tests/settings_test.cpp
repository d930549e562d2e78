// The settings page's state: masks, routing block, version presses, routing reconnect and
// the restart.
#include <gtest/gtest.h>

#include "pages/settings_popup_state.h"
#include "support/screens_world.h"

namespace vorn::ui::test {
namespace {

using testing::HostReport;

// A mask keeps the first four and last four characters. Up to 8 characters become all stars, so 8
// give 8 stars, and 9 give "ABCD*FGHI" with one star. The 36- and 40-character ids both give 4
// characters, 20 stars and 4 characters. An empty id stays empty.
TEST(MaskSecureIdTest, LengthsTable) {
  struct Case {
    QString id, masked;
  };
  const Case cases[] = {
      {"", ""},
      {"ABCDEFGH", "********"},
      {"ABCDEFGHI", "ABCD*FGHI"},
      {"3F2504E0-4F89-41D3-9A0C-0305E82C3301", "3F25" + QString(20, '*') + "3301"},
      {"0123456789012345678901234567890123456789", "0123" + QString(20, '*') + "6789"},
  };
  for (const auto& c : cases) EXPECT_EQ(maskSecureId(c.id), c.masked) << c.id.size();
}

// Both wait limits are cut to 300 ms so the timeout tests end quickly. The page state is only
// built in open(), so a test can set up the fakes first.
struct SettingsWorld {
  explicit SettingsWorld(std::optional<std::string> country = "CN") {
    if (country) fakes.api.setConfig(configFor(*country));
    timings.disconnectWaitLimit = 300ms;
    timings.restartWaitLimit = 300ms;
  }
  void open() {
    state = std::make_unique<SettingsPopupViewState>(fakes.core(), timings);
    QObject::connect(state.get(), &SettingsPopupViewState::restartRequired, [this] { ++restartDialogs; });
  }
  // The node is set as a user selection and the fake VPN is toggled on in smart mode. The wait's
  // result is not checked here.
  void connectTo(const vorn::VpnNode& n) {
    fakes.user.setCurrent({n, NodeSelectionReason::userSelection});
    fakes.vpn.toggleVpn(QJsonObject{{"server_ip", QString::fromStdString(n.ip())}, {"mode", "smart"}});
    waitUntil([&] { return fakes.vpn.vpnStatus() == VpnStatus::connected; });
  }
  testing::FakeUiCore fakes;
  SettingsTimings timings;
  std::unique_ptr<SettingsPopupViewState> state;
  int restartDialogs = 0;
};

// Only the exact "CN" shows the routing block. Lower-case "cn", another country and no config at
// all hide it.
TEST(SettingsRoutingTest, BlockOnlyForCountryCodeExactlyCN) {
  struct Case {
    std::optional<std::string> country;
    bool shown;
  };
  for (const auto& c : {Case{"CN", true}, Case{"cn", false}, Case{"US", false}, Case{std::nullopt, false}}) {
    SettingsWorld w(c.country);
    w.open();
    EXPECT_EQ(w.state->shouldShowSmartRouting(), c.shown) << c.country.value_or("none");
  }
}

// Smart while already smart only logs. Global stores the setting, disconnects with a toggle that
// has no parameters, and starts the same node again with mode "global". A second global press only
// logs, so the toggles stay at three: connect, disconnect and reconnect.
TEST(SettingsRoutingTest, SmartToGlobalWhileConnectedReconnectsTheSameNodeWithGlobal) {
  SettingsWorld w;
  w.open();
  w.connectTo(node("JP1"));
  w.state->onSmartModePressed();  // already smart: nothing
  EXPECT_TRUE(w.fakes.log.has("已经是智能路由模式，无需切换"));
  w.state->onGlobalModePressed();
  EXPECT_FALSE(w.fakes.user.smartCnVpnMode());
  ASSERT_TRUE(waitUntil([&] { return w.fakes.vpn.starts().size() == 2 && w.fakes.vpn.vpnStatus() == VpnStatus::connected; }));
  EXPECT_EQ(w.fakes.vpn.starts().last().value("mode").toString(), "global");
  EXPECT_EQ(w.fakes.vpn.starts().last().value("server_ip").toString(), "203.0.113.7");
  EXPECT_FALSE(w.fakes.vpn.toggles()[1].has_value());  // the disconnect
  EXPECT_TRUE(w.fakes.log.has("开始重新连接到节点: Node JP1 (应用新模式)"));
  w.state->onGlobalModePressed();
  EXPECT_TRUE(w.fakes.log.has("已经是全局路由模式，无需切换"));
  EXPECT_EQ(w.fakes.vpn.toggles().size(), 3);
}

// While disconnected, each press only writes the setting, in press order, and toggles nothing.
TEST(SettingsRoutingTest, WhileDisconnectedOnlyTheSettingChanges) {
  SettingsWorld w;
  w.open();
  w.state->onGlobalModePressed();
  w.state->onSmartModePressed();
  spin(50ms);
  EXPECT_TRUE(w.fakes.vpn.toggles().isEmpty());
  EXPECT_EQ(w.fakes.user.calls(), (QStringList{"setSmartCnVpnMode:false", "setSmartCnVpnMode:true"}));
}

// After scriptStop({}) the fake never reports disconnected. The reconnect gives up at the 300 ms
// disconnect limit, logs the timeout line and never starts again, so the status stays
// disconnecting.
TEST(SettingsRoutingTest, AHostThatNeverDisconnectsEndsTheReconnectAtTheLimit) {
  SettingsWorld w;
  w.open();
  w.connectTo(node("JP1"));
  w.fakes.vpn.scriptStop({});
  w.state->onGlobalModePressed();
  ASSERT_TRUE(waitUntil([&] { return !w.fakes.log.starting("等待断开超时").isEmpty(); }));
  spin(50ms);
  EXPECT_EQ(w.fakes.vpn.starts().size(), 1);
  EXPECT_EQ(w.fakes.vpn.vpnStatus(), VpnStatus::disconnecting);
}

// Four steps are 500 ms, and one gap comes before the fourth tap. With a 3900 ms gap the five taps
// count as one run; with 4000 ms the run breaks, so the limit lies between them. When the run
// succeeds, log_collection_enabled is stored, collection is switched on once, and one restart is
// requested. Ten more taps do not switch it on again.
TEST(SettingsVersionTest, FivePressesWithGapsUnderFourSecondsSwitchLogCollectionOn) {
  struct Case {
    int gapMs;
    bool on;
  };
  for (const auto& c : {Case{3900, true}, Case{4000, false}}) {
    SettingsWorld w;
    w.open();
    for (int i = 0; i < 5; ++i) {
      if (i == 3) w.fakes.clock.advance(std::chrono::milliseconds(c.gapMs));
      else w.fakes.clock.advance(500ms);
      w.state->onVersionTap();
    }
    spin(30ms);
    EXPECT_EQ(w.fakes.storage.readBool("log_collection_enabled").value_or(false), c.on) << c.gapMs;
    EXPECT_EQ(w.fakes.log.collectionEnabled, c.on ? 1 : 0);
    EXPECT_EQ(w.restartDialogs, c.on ? 1 : 0);
    if (c.on) {
      EXPECT_TRUE(w.state->logCollectionPersisted());
      EXPECT_TRUE(w.fakes.log.has("Log collection activated and persisted"));
      for (int i = 0; i < 10; ++i) w.state->onVersionTap();
      spin(30ms);
      EXPECT_EQ(w.fakes.log.collectionEnabled, 1);
    }
  }
}

// A restart while connected stops the tunnel. With the host never answering, exit code 0 comes
// only after the 300 ms restart limit, not at 150 ms, even though the page state is already gone.
// An idle restart exits with 0 at once and toggles nothing.
TEST(SettingsRestartTest, StopsARunningTunnelAndExitsWithZeroAtTheLatestAfterTheLimit) {
  SettingsWorld w;
  w.open();
  w.connectTo(node("JP1"));
  w.fakes.vpn.scriptStop({});  // the host never answers
  w.state->restartNow();
  w.state.reset();  // the page may go meanwhile
  EXPECT_EQ(w.fakes.vpn.vpnStatus(), VpnStatus::disconnecting);
  spin(150ms);
  EXPECT_TRUE(w.fakes.platform.exitCodes.isEmpty());
  ASSERT_TRUE(waitUntil([&] { return !w.fakes.platform.exitCodes.isEmpty(); }));
  EXPECT_EQ(w.fakes.platform.exitCodes, QList<int>{0});

  SettingsWorld idle;
  idle.open();
  idle.state->restartNow();
  EXPECT_EQ(idle.fakes.platform.exitCodes, QList<int>{0});
  EXPECT_TRUE(idle.fakes.vpn.toggles().isEmpty());
}

// A copy puts the whole secure id on the clipboard, plays one light haptic and emits
// deviceIdCopied once, while the page shows the masked form. The version text comes from the
// platform's package and is empty once that package is cleared.
TEST(SettingsDeviceIdTest, CopyPutsTheWholeIdentifierOnTheClipboard) {
  SettingsWorld w;
  w.open();
  int copied = 0;
  QObject::connect(w.state.get(), &SettingsPopupViewState::deviceIdCopied, [&] { ++copied; });
  w.state->copyDeviceId();
  EXPECT_EQ(w.fakes.platform.clipboard, w.fakes.user.secureId());
  EXPECT_EQ(w.fakes.platform.haptics, QStringList{"light"});
  EXPECT_EQ(copied, 1);
  EXPECT_EQ(w.state->maskedSecureId(), "3F25" + QString(20, '*') + "3301");
  EXPECT_EQ(w.state->versionText(), "Version 1.4.2 (57)");
  w.fakes.platform.package.reset();
  EXPECT_EQ(w.state->versionText(), "");
}

}  // namespace
}  // namespace vorn::ui::test
