// The host side of the VPN-kit channel: the UI's start, stop and mode switches go to the
// tunnel manager, and every state the tunnel manager reports goes back to the UI as
// "onVpnStateChanged".
#pragma once

#include <memory>

#include "vorn/channels/method_channel.h"
#include "vorn/channels/plugin_registry.h"
#include "vorn/vpn_kit/tunnel_manager.h"

namespace vorn::vpn_kit {

class VornVpnKitPlugin : public channels::Plugin {
 public:
  static constexpr const char* kRegistrationName = "VornVpnKitPlugin";
  static constexpr const char* kChannelName = "tech.pinecrestlab.vornvpn_kit/method";

  // Creates the plugin on the registrar's messenger and hands it to the registry.
  static void register_with(channels::PluginRegistrar& registrar,
                            std::shared_ptr<TunnelPreferences> preferences);

  VornVpnKitPlugin(channels::BinaryMessenger& messenger,
                   std::shared_ptr<TunnelPreferences> preferences);

  channels::MethodResponse handle(const channels::MethodCall& call);
  TunnelManager& tunnel_manager() { return tunnel_manager_; }

 private:
  void report(const StateReport& report);

  channels::MethodChannel channel_;
  // Declared after the channel so that it goes first: its reports need the channel, and
  // nothing it reports after it is gone reaches the UI.
  TunnelManager tunnel_manager_;
};

}  // namespace vorn::vpn_kit
