// The tunnel manager: owns the application's one tunnel configuration, starts the tunnel
// with the start options, passes text messages to the running provider, and reports the
// states "Connected" and "Disconnected" (with an error type and detail when a start fails).
// A start refused, or a run ended, because the provider cannot get CAP_NET_ADMIN is reported
// as ("Disconnected", "AdminRequired", <the system's description>), so that the user learns
// how to grant it; a run that the provider ended with any other error (a failed start, an
// engine that ended) as ("Disconnected", "GenericCreateTunError", <the provider's text>). A
// configuration that cannot be saved is ("Disconnected", "GenericCreateTunError", "Failed to
// create VPN manager: " and the preferences' words, which name the directory and the system's
// error).
//
// It lives on the main thread: `manager` is read and written there only, and reports are
// made there. Loading, saving, removing and starting run on one background worker, in the
// order they were asked for, and hand their results back to the main thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vorn/vpn_kit/tunnel_preferences.h"

class QThreadPool;

namespace vorn::vpn_kit {

struct StateReport {
  std::string state;  // "Connected" or "Disconnected"
  std::optional<std::string> error_type;
  std::optional<std::string> error_detail;
  friend bool operator==(const StateReport&, const StateReport&) = default;
};

class MainThreadHandoff;

class TunnelManager {
 public:
  using StateCallback = std::function<void(const StateReport& report)>;

  // Installs the status observation and starts loading the existing configuration.
  explicit TunnelManager(std::shared_ptr<TunnelPreferences> preferences,
                         NewTunnelConfiguration new_configuration = {});
  // Removes the observation and waits for the background worker; results that arrive
  // afterwards are dropped.
  ~TunnelManager();
  TunnelManager(const TunnelManager&) = delete;
  TunnelManager& operator=(const TunnelManager&) = delete;

  void set_on_state_changed(StateCallback callback) { on_state_changed_ = std::move(callback); }

  // Returns at once. A text that is not a JSON object is reported before this returns;
  // every other outcome later.
  void start_vpn(std::string_view config_json);
  // Stops the held configuration's tunnel when one runs. With nothing running it reports
  // "Disconnected" at once, so a caller waiting for the stop is not left waiting.
  void stop_vpn();
  // Reaches the provider only while the held configuration's session is connected;
  // otherwise the message is dropped.
  void send_message(std::string_view text);
  // `error`: with disconnected, what ended the run (none after a plain stop).
  void handle_status_change(TunnelStatus status, const std::optional<TunnelError>& error = std::nullopt);

  // Whether a configuration is held (for tests and the shutdown path).
  bool has_configuration() const { return manager_ != nullptr; }

 private:
  using Configuration = std::shared_ptr<TunnelConfiguration>;

  // `then` gets the configuration, or why there is none (empty when nothing says).
  void ensure_manager(std::function<void(Result<Configuration, SystemError>)> then);
  void start_with(const Configuration& configuration, StartOptions options);
  void report(StateReport report);

  std::shared_ptr<TunnelPreferences> preferences_;
  NewTunnelConfiguration new_configuration_;
  Configuration manager_;
  StateCallback on_state_changed_;
  std::unique_ptr<QThreadPool> worker_;
  std::unique_ptr<MainThreadHandoff> handoff_;
};

// The background steps, on their own for tests: the single existing configuration, or none
// (several are all removed so that a fresh one gets created) ...
std::shared_ptr<TunnelConfiguration> load_existing_manager(TunnelPreferences& preferences);
// ... and a usable, enabled configuration: the existing one (enabled and saved when it was
// disabled) or a new one saved and loaded back; a failed save gives the preferences' own
// words, any other failed step an empty text.
Result<std::shared_ptr<TunnelConfiguration>, SystemError> load_or_create_manager(
    TunnelPreferences& preferences, const NewTunnelConfiguration& settings);

}  // namespace vorn::vpn_kit
