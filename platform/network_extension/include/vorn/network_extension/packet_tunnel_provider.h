// The base of a packet-tunnel provider, as the platform's extension point gives it: the
// runner calls start_tunnel, handle_app_message and stop_tunnel on its one thread; the
// provider answers through their completions (from any thread), moves packets through
// packet_flow() and hands its network settings to set_tunnel_network_settings.
//
//   class Provider : public PacketTunnelProvider {
//     void start_tunnel(std::optional<TunnelOptions> o, StartCompletion done) override {
//       ... set_tunnel_network_settings(settings, [done](auto error) { done(error); });
//     }
//   };
//   int main(...) { Provider p; return run_extension(p, launch); }
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "vorn/network_extension/packet_flow.h"
#include "vorn/network_extension/provider_error.h"
#include "vorn/network_extension/tun_packet_flow.h"
#include "vorn/network_extension/tunnel_network_settings.h"
#include "vorn/network_extension/tunnel_options.h"

namespace vorn::ne {

class ExtensionRunner;

enum class StopReason : std::uint8_t {
  kUserInitiated,   // the host asked
  kProviderFailed,  // the start failed, or the provider cancelled the tunnel with an error
  kProviderCancelled,  // the provider cancelled the tunnel without an error
  kHostGone,        // the control connection ended without a stop: the host is gone
  kHostUnreadable,  // the host sent what cannot be read (a frame over the limit): it is told why
  kTerminated,      // SIGTERM or SIGINT
};

std::string_view stop_reason_name(StopReason reason);

class PacketTunnelProvider {
 public:
  using StartCompletion = std::function<void(std::optional<ProviderError> error)>;
  using MessageCompletion = std::function<void(std::optional<std::string> response)>;
  using SettingsCompletion = std::function<void(std::optional<ProviderError> error)>;

  virtual ~PacketTunnelProvider() = default;

  // Once per start. `options` are none when the host started without options.
  virtual void start_tunnel(std::optional<TunnelOptions> options, StartCompletion completion) = 0;
  // A message from the host; the default answers with no response.
  virtual void handle_app_message(std::string data, MessageCompletion completion);
  // The tunnel stops; the network settings are undone after the completion (or after the
  // runner's stop timeout). The default completes at once.
  virtual void stop_tunnel(StopReason reason, std::function<void()> completion);

 protected:
  PacketFlow& packet_flow();
  const TunnelInterface& tunnel_interface() const;
  // Applies (or with none, removes) the tunnel's network settings; the completion runs on
  // the runner's thread.
  void set_tunnel_network_settings(std::optional<TunnelNetworkSettings> settings, SettingsCompletion completion);
  // The settings that a start will most likely hand to set_tunnel_network_settings, told
  // while it still waits for its own readiness: the runner then does ahead what changes
  // nothing (reading the system, the journal on disk). Nothing takes effect before
  // set_tunnel_network_settings, which applies whatever it is given.
  void prepare_tunnel_network_settings(TunnelNetworkSettings settings);
  // Stops the tunnel from the provider's side, as if the host had asked.
  void cancel_tunnel_with_error(std::optional<ProviderError> error);

 private:
  friend class ExtensionRunner;
  ExtensionRunner* runner_ = nullptr;
};

}  // namespace vorn::ne
