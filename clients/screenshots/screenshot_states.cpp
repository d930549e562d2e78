#include "screenshots/screenshot_states.h"

#include "pages/error_dialogs.h"
#include "screenshots/chat_states.h"
#include "pages/vpn_home_page_state.h"
#include "testing/sample_nodes.h"

namespace vorn::ui {
namespace {

using testing::FakeUiCore;
using testing::HostReport;
using testing::ScreenView;

// A user who picked Tokyo earlier and is registered with support (3 unread messages).
void everyday(FakeUiCore& f) {
  f.api.setConfig(vorn::ClientConfigResponse{});
  f.api.setNodes(testing::sampleNodes());
  f.user.setFastestMode(false);
  f.user.setCurrent({testing::sampleNodeByCode("JP-TYO-1"), NodeSelectionReason::automatic});
  f.user.setFavorites({QStringLiteral("JP-TYO-1")});
  f.api.setAutomaticRegisterReply(testing::registered(2, 1));
}

std::function<void(FakeUiCore&)> everydayWith(VpnStatus status) {
  return [status](FakeUiCore& f) {
    everyday(f);
    f.vpn.setState(status);
  };
}

// A connect tap whose start the host refuses with this report.
std::function<void(FakeUiCore&, ScreenView&)> failedStart(HostReport report) {
  return [report](FakeUiCore& f, ScreenView& v) {
    f.vpn.scriptStart({{report}, std::nullopt});
    v.app().home()->handleVpnToggle();
  };
}

}  // namespace

std::vector<ScreenshotState> screenshotStates() {
  std::vector<ScreenshotState> states;
  const QString disconnected = QStringLiteral("Disconnected");

  states.push_back({"home-allocating", "First start: no node list yet, fastest mode, the spinner runs", {}, {},
                    [](FakeUiCore&) {}, {}});
  states.push_back({"home-disconnected", "A chosen favourite node, 3 unread support messages", {}, {},
                    everydayWith(VpnStatus::disconnected), {}});
  states.push_back({"home-busy", "The connection is being prepared (button busy)", {}, {},
                    [](FakeUiCore& f) {
                      everyday(f);
                      f.generator.hold = true;
                    },
                    [](FakeUiCore&, ScreenView& v) { v.app().home()->handleVpnToggle(); }});
  states.push_back({"home-connecting", "Connecting", {}, {}, everydayWith(VpnStatus::connecting), {}});
  states.push_back({"home-connected", "Connected", {}, {}, everydayWith(VpnStatus::connected), {}});
  states.push_back({"home-disconnecting", "Disconnecting", {}, {}, everydayWith(VpnStatus::disconnecting), {}});
  states.push_back({"home-badge-99plus", "More than 99 unread messages", {}, {},
                    [](FakeUiCore& f) {
                      everyday(f);
                      f.api.setAutomaticRegisterReply(testing::registered(140, 12));
                    },
                    {}});
  states.push_back({"home-compact", "A low window (390 x 480): compact gaps and the smaller button", {390, 480}, {},
                    everydayWith(VpnStatus::connected), {}});
  states.push_back({"home-snackbar", "The star was tapped: snack bar", {}, {}, everydayWith(VpnStatus::disconnected),
                    [](FakeUiCore& f, ScreenView& v) {
                      f.user.setFavorites({});
                      v.app().home()->onStarTapped();
                    }});
  states.push_back({"dialog-connection-failed", "The host could not create the tunnel", {}, {},
                    everydayWith(VpnStatus::disconnected),
                    failedStart({disconnected, QStringLiteral("GenericCreateTunError"),
                                 QStringLiteral("Failed to create VPN manager")})});
  states.push_back({"dialog-connection-failed-nodetail", "A failure of a type the UI does not know, without detail", {},
                    {}, everydayWith(VpnStatus::disconnected),
                    failedStart({disconnected, QStringLiteral("TunnelProviderExited"), QString()})});
  states.push_back({"dialog-admin-required", "vornvpn-tunnel lacks CAP_NET_ADMIN", {}, {},
                    everydayWith(VpnStatus::disconnected),
                    failedStart({disconnected, QStringLiteral("AdminRequired"),
                                 QStringLiteral("vornvpn-tunnel lacks CAP_NET_ADMIN")})});
  states.push_back({"home-zh-CN", "Simplified Chinese, connected", {}, QLocale(QLocale::Chinese, QLocale::China),
                    everydayWith(VpnStatus::connected), {}});
  appendChatStates(states);
  return states;
}

}  // namespace vorn::ui
