// The packet-tunnel provider: the extension's one provider object. Its start chooses the
// start options (the host's, else the last ones kept), launches the engine on a thread of its
// own with the packet bridge's callbacks, waits for the engine's ready callback, then applies
// the tunnel's network settings and watches the network path. Host messages switch the
// engine's fastest and cluster modes. A stop, or a start that failed, ends the engine and
// releases its packet reader before the runner undoes the settings. An engine that ends on
// its own fails the start with its reason at once, or, once the tunnel is up, stops the
// tunnel with that error: nothing would carry the traffic that the routes send into it. So
// does a tunnel interface that goes down or away while the tunnel is up: its traffic is
// refused meanwhile, and the stop gives the machine its network back and the host the reason.
//
//   BrimletEngine engine;
//   PacketTunnelProvider provider(settings, engine);
//   return ne::run_extension(provider, launch);
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "vorn/network_extension/interface_watch.h"
#include "vorn/network_extension/packet_tunnel_provider.h"
#include "vorn/path_monitor/path_monitor.h"
#include "vorn/tunnel_provider/engine.h"
#include "vorn/tunnel_provider/options_store.h"
#include "vorn/tunnel_provider/packet_bridge.h"
#include "vorn/tunnel_provider/provider_settings.h"

namespace vorn::tunnel_provider {

class ReadinessGate;

// The provider's own errors.
inline constexpr const char* kTunnelErrorDomain = "com.dorvex.vpn1.Tunnel";
inline constexpr std::int64_t kNoTunnelOptions = -1;
inline constexpr std::int64_t kConnectionTimedOut = -2;
inline constexpr std::int64_t kEngineEnded = -3;
inline constexpr std::int64_t kInterfaceLost = -4;
inline constexpr std::int64_t kProxyPortRefused = -5;
inline constexpr std::int64_t kDirectRangesRefused = -6;
ne::ProviderError no_tunnel_options_error();   // -1 "No tunnel options available"
ne::ProviderError connection_timed_out_error();  // -2 "VPN connection timed out"
// -3: the engine ended, before it was ready or while the tunnel was up; `why` is the engine's
// own text (empty after an end without an error).
ne::ProviderError engine_ended_error(const std::string& why);
// -4: the tunnel interface went down or was removed while the tunnel was up ("The tunnel
// interface vorn0 went down").
ne::ProviderError interface_lost_error(const std::string& interface, ne::InterfaceLoss loss);
// -5: a local proxy port below 1024 from a host that is not root's ("<key> <port> refused: ...").
ne::ProviderError proxy_port_refused_error(std::string_view key, std::uint16_t port);
// -6: more `direct_ip_cidrs` entries than a start takes ("direct_ip_cidrs refused: <n> entries,
// more than the 4096 ...").
ne::ProviderError direct_ranges_refused_error(std::size_t entries);

// The rt_id the provider runs the engine under, and the tunnel's MTU.
inline constexpr std::uint16_t kEngineRuntimeId = 123;

// The engine's ready callback: signals the start in progress, if any.
void brimletConnectedCCallback();

// Whether the last path seen was satisfied; the path handler alone reads and writes it.
// It starts as satisfied: only a path that becomes satisfied again after one that was not
// tells the engine to reconnect.
struct NetworkMonitorState {
  bool last_path_was_satisfied = true;

  // Takes in one reported path; true when the engine is to be told.
  bool path_reported(bool satisfied) {
    const bool restored = !last_path_was_satisfied && satisfied;
    last_path_was_satisfied = satisfied;
    return restored;
  }
};

class PacketTunnelProvider final : public ne::PacketTunnelProvider {
 public:
  PacketTunnelProvider(ProviderSettings settings, Engine& engine);
  // Ends the engine if it still runs and joins every thread of the provider.
  ~PacketTunnelProvider() override;

  void start_tunnel(std::optional<ne::TunnelOptions> options, StartCompletion completion) override;
  void handle_app_message(std::string data, MessageCompletion completion) override;
  void stop_tunnel(ne::StopReason reason, std::function<void()> completion) override;

  // Whether the engine's thread still runs.
  bool engine_running() const { return engine_running_.load(); }
  PacketBridgeCounters bridge_counters() const { return bridge_.counters(); }

 private:
  struct StartInputs;

  void start_brimlet_thread(const EngineArguments& arguments, std::shared_ptr<ReadinessGate> gate);
  void readiness_wait(std::shared_ptr<ReadinessGate> gate, StartCompletion completion, StartInputs inputs);
  void apply_tunnel_settings(StartCompletion completion, const StartInputs& inputs);
  void setup_network_monitoring();
  void watch_tunnel_interface();
  void on_path(const nw::Path& path);
  // Ends the engine (asking again while its start has not registered) and joins its threads.
  void stop_engine();

  ProviderSettings settings_;
  Engine& engine_;
  OptionsStore store_;
  PacketBridge bridge_;
  NetworkMonitorState network_state_;
  std::unique_ptr<nw::PathMonitor> path_monitor_;
  std::unique_ptr<ne::InterfaceWatch> interface_watch_;

  std::atomic<bool> stopping_{false};
  std::atomic<bool> engine_running_{false};
  std::mutex engine_mutex_;
  std::condition_variable engine_ended_;
  std::shared_ptr<ReadinessGate> gate_;  // the current start's, for a stop to cancel it
  std::string engine_failure_;           // the engine's text when its start failed
  std::thread brimlet_thread_;
  std::thread waiter_thread_;
  std::thread stopper_thread_;
  std::thread saver_thread_;  // keeps the host's options while the engine connects
};

}  // namespace vorn::tunnel_provider
