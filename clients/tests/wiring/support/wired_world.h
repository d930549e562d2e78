// The screens over the UI core's real VPN control: `VornVpnKit` on a real VPN-kit channel to
// the host's own plugin and tunnel manager, whose system tunnel is scripted here, so every
// report reaches the UI in the order the host makes it. Everything else is the screens'
// fakes.
#pragma once

#include <QTimer>
#include <memory>
#include <optional>
#include <string>

#include "pages/core/adapters/vpn_control_adapter.h"
#include "pages/core/ui_core.h"
#include "support/fake_tunnel_preferences.h"
#include "support/screens_world.h"
#include "vorn/channels/message_bus.h"
#include "vorn/channels/plugin_registry.h"
#include "vorn_vpn_kit/channel_method_invoker.h"

namespace vorn::ui::test {

// The system's side of the tunnel, acting on what the tunnel manager asks of it.
class ScriptedSystemTunnel {
 public:
  enum class OnStart {
    connect,  // connecting, then connected
    fail,     // connecting, then disconnected: the provider gave up
    hang,     // connecting for good
  };
  enum class OnStop { disconnect, ignore };

  explicit ScriptedSystemTunnel(std::shared_ptr<vpn_kit::testing::World> world);

  OnStart onStart = OnStart::connect;
  OnStop onStop = OnStop::disconnect;
  // What ends a failing run (none: the provider just gave up).
  std::optional<vpn_kit::TunnelError> failWith;
  // What a stop ends with (none: a clean stop), as a provider whose undo failed reports it.
  std::optional<vpn_kit::TunnelError> stopWith;
  // The system refuses to start the tunnel with this text ...
  void refuseStarts(std::optional<std::string> error);
  // ... or with this error.
  void refuseStarts(vpn_kit::TunnelError error);

  // The running tunnel ends on its own with `error`, as a provider that lost its interface does.
  void dropWith(vpn_kit::TunnelError error);

  std::size_t starts() const;
  int stops() const;
  // The option's text of the last start ("" when it has none).
  std::string lastStartText(const std::string& key) const;

 private:
  void poll();
  std::shared_ptr<vpn_kit::testing::FakeConfiguration> configuration() const;

  std::shared_ptr<vpn_kit::testing::World> world_;
  std::size_t starts_seen_ = 0;
  int stops_seen_ = 0;
  QTimer timer_;
};

class WiredWorld {
 public:
  explicit WiredWorld(bool withHostPlugin = true);

  UiCore& core() { return core_; }
  void start(bool firstFrame = true);

  std::shared_ptr<vpn_kit::testing::World> world = std::make_shared<vpn_kit::testing::World>();
  channels::MessageBus bus;
  channels::PluginRegistry registry{bus.host()};
  ChannelMethodInvoker channel{bus.ui(), QString::fromLatin1(VornVpnKit::kChannel)};
  VornVpnKit kit{channel};
  VpnControlAdapter vpn{kit};
  ScriptedSystemTunnel system{world};
  testing::FakeUiCore fakes;
  HomeTimings timings = shortTimings();
  std::unique_ptr<VpnHomePageState> home;
  QList<QVariantMap> dialogs;

 private:
  UiCore core_;
};

}  // namespace vorn::ui::test
