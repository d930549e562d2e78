// Runs a packet-tunnel provider the way the platform runs an app extension: it takes the
// host's requests from the control socket, calls the provider on one thread, reports the
// tunnel's status back, applies the provider's network settings, and at the end (a stop by
// the host, a failed start, the provider's own cancel, SIGTERM, the control connection
// closing because the host is gone, or the host sending what cannot be read, which it is told
// of) stops the provider, undoes the network settings and returns.
//
//   Provider provider;
//   return run_extension(provider, ExtensionLaunch{.control_socket = path, .owner_uid = uid, ...});
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "vorn/network_extension/control_connection.h"
#include "vorn/network_extension/network_settings_applier.h"
#include "vorn/network_extension/packet_tunnel_provider.h"
#include "vorn/unique_fd.h"

namespace vorn::ne {

struct ExtensionSettings {
  // How long the provider's stop may take before the settings are undone regardless.
  std::chrono::milliseconds stop_timeout{10000};
  ControlSettings control;
};

// What the runner works with; run_extension makes the real ones, tests their doubles.
struct ExtensionEnvironment {
  std::unique_ptr<PacketFlow> flow;
  TunnelInterface interface;
  std::unique_ptr<NetworkSettingsApplier> applier;
  UniqueFd control;       // the connected control socket; none: no host (a manual run)
  UniqueFd stop_signals;  // readable when a stop signal came (optional)
};

class ExtensionRunner {
 public:
  ExtensionRunner(PacketTunnelProvider& provider, ExtensionEnvironment environment, ExtensionSettings settings = {});
  ~ExtensionRunner();
  ExtensionRunner(const ExtensionRunner&) = delete;
  ExtensionRunner& operator=(const ExtensionRunner&) = delete;

  // Runs until the tunnel has stopped and its settings are undone. Without a control
  // connection it starts at once with `options`. 0 after a clean stop, 1 when the start
  // failed, the provider stopped the tunnel with an error, or the settings could not be undone.
  int run(std::optional<TunnelOptions> options = std::nullopt);
  // Reports a failure before the provider ran (the TUN device could not be made) and ends.
  int fail(ProviderError error);

 private:
  friend class PacketTunnelProvider;
  struct Event;
  enum class State : std::uint8_t { kIdle, kStarting, kRunning, kStopping, kDone };

  void post(Event event);
  // Whether a stop waits: one posted (by the host, its going, or the provider's cancel) or
  // a stop signal not yet read. What a long apply asks between its changes.
  bool stop_pending() const;
  void handle(Event& event);
  void begin_stop(StopReason reason, std::optional<ProviderError> error);
  void finish_stop();
  void send_status();

  PacketTunnelProvider& provider_;
  ExtensionEnvironment env_;
  ExtensionSettings settings_;
  std::unique_ptr<ControlConnection> control_;
  UniqueFd wake_;
  std::error_code wake_error_;  // why there is no wake_
  std::mutex mutex_;
  std::deque<Event> events_;
  State state_ = State::kIdle;
  TunnelStatus status_ = TunnelStatus::kDisconnected;
  std::optional<ProviderError> error_;
  std::atomic<bool> host_gone_{false};  // read by completions on any thread
  std::atomic<bool> stop_posted_{false};
  int exit_code_ = 0;
  std::chrono::steady_clock::time_point stop_deadline_;
};

struct ExtensionLaunch {
  // The host's control socket and the uid it must run as; an empty path: no host, start
  // at once with `options` and stop on SIGINT or SIGTERM.
  std::filesystem::path control_socket;
  uid_t owner_uid = 0;
  // The host's control socket connected already (and checked to be `owner_uid`'s), which
  // stands for `control_socket`.
  UniqueFd control;
  std::optional<TunnelOptions> options;
  // The TUN device's name; "%d" is replaced by the kernel with a free number.
  std::string interface_name = "vorn%d";
  TunFlowSettings packet_flow;
  ApplierSettings network;
  ExtensionSettings extension;
  // A start refused for what the provider found while it made ready (before anything is
  // changed): the host hears it as the start's error.
  std::optional<ProviderError> refused;
};

// Connects to the host, opens the TUN device, and runs the provider with the system's
// settings applier until the tunnel has stopped; the process's exit code.
int run_extension(PacketTunnelProvider& provider, ExtensionLaunch launch);

}  // namespace vorn::ne
