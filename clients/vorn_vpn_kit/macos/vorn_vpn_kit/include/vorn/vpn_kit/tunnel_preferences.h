// What the tunnel manager needs of the system: the application's tunnel configurations in
// the system preferences and the session of a configuration, which runs the packet-tunnel
// provider. The tunnel manager holds all the rules about them (how many may exist, when one
// is enabled, saved or removed); an implementation only does what each call says.
//
// Calls other than status() may block for a while (files, launching the provider); the
// tunnel manager makes them on its background worker, one at a time. status() must be cheap:
// the tunnel manager reads it on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/network_extension/provider_error.h"
#include "vorn/result.h"
#include "vorn/vpn_kit/start_options.h"

namespace vorn::vpn_kit {

// The system's VPN status of a session.
enum class TunnelStatus { kInvalid, kDisconnected, kConnecting, kConnected, kReasserting, kDisconnecting };

// Failures carry the system's localized description, which reaches the UI as it is.
using SystemError = std::string;
// A refused start or the reason a tunnel ended, as the system gives it: a domain and a code
// to tell kinds apart (a provider without the privilege it needs) and the localized
// description.
using TunnelError = ne::ProviderError;

class TunnelSession {
 public:
  virtual ~TunnelSession() = default;
  virtual TunnelStatus status() const = 0;
  // Asks the system to start the provider with `options`; the status reports how it goes.
  virtual Result<void, TunnelError> start_tunnel(const StartOptions& options) = 0;
  // Asks the running provider to stop; the status reports when it has.
  virtual void stop_tunnel() = 0;
  // One text message to the running provider; its answer is not awaited.
  virtual Result<void, SystemError> send_provider_message(std::string_view message) = 0;
};

class TunnelConfiguration {
 public:
  virtual ~TunnelConfiguration() = default;
  virtual bool enabled() const = 0;
  virtual void set_enabled(bool enabled) = 0;
  // The configuration's connection when it is a tunnel provider session, else null.
  virtual TunnelSession* session() = 0;
};

// The settings of a configuration this application creates.
struct NewTunnelConfiguration {
  std::string localized_description = "VornVPN";
  std::string provider_bundle_identifier = "com.dorvex.vpn1.Tunnel";
  std::string server_address = "VornVPN";
  bool exclude_local_networks = true;
  bool enabled = true;
};

class TunnelPreferences {
 public:
  using Configurations = std::vector<std::shared_ptr<TunnelConfiguration>>;
  // Gets the new status of any configuration's session, with disconnected the error that
  // ended its run (none after a plain stop); may be called on any thread.
  using StatusObserver = std::function<void(TunnelStatus status, const std::optional<TunnelError>& error)>;

  virtual ~TunnelPreferences() = default;
  // Every tunnel configuration of this application, in the preferences' order.
  virtual Result<Configurations, SystemError> load_all() = 0;
  virtual Result<void, SystemError> save(TunnelConfiguration& configuration) = 0;
  virtual Result<void, SystemError> remove(TunnelConfiguration& configuration) = 0;
  // A configuration that exists only in memory until it is saved.
  virtual std::shared_ptr<TunnelConfiguration> create(const NewTunnelConfiguration& settings) = 0;
  // Installs the one status observer; an empty observer removes it.
  virtual void observe_status(StatusObserver observer) = 0;
  // Stops a running tunnel and waits until it is gone; the application calls it once, as it
  // quits. (The system keeps a tunnel running without its application; here the tunnel
  // would outlive its host only as an orphan, so it goes with it.)
  virtual void shut_down() {}
};

}  // namespace vorn::vpn_kit
