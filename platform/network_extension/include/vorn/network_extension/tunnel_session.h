// The host's side of a running tunnel, as the platform's tunnel session gives it: start the
// provider program with options, send it messages, stop it, and hear its status.
//
// A start launches the provider (never two at once) with the control socket's path and the
// host's uid on its command line; the options go only over the socket, never on the command
// line or in the environment. The provider's status comes back as events: connecting at the
// launch, connected when the provider's start completed, disconnecting once a stop is under
// way, and disconnected only after the process has ended and the clean-up
// (`<provider> <arguments> --cleanup`) has run, so that its settings are gone by then. A stop
// sends the stop message, then SIGTERM after `stop_grace`, then SIGKILL after `term_grace`.
// A provider that cannot be signalled (set-uid, it is root's alone once it runs) is let go
// instead: its control connection and socket are closed, on which it stops by itself, and so
// is one that did not connect in time, which is never started afterwards. A provider let go
// or killed has `end_timeout` to end; after that the run ends without it.
// The provider's standard output and error go to the host's log.
//
// Status events and message replies are delivered on the session's own thread, in order;
// by the time the disconnected event comes the run is over, and a start may follow at once
// (also from inside that event's handler). A handler never destroys the session.
//
//   TunnelSession session({.provider = dir / "vornvpn-tunnel", .arguments = {"--state-dir", s}},
//                         [](const StatusEvent& e) { post_to_main_thread(e); });
//   session.start(options);
//   session.send_provider_message("setFastestMode:true");
//   session.stop();
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vorn/network_extension/control_connection.h"
#include "vorn/network_extension/control_protocol.h"
#include "vorn/result.h"

namespace vorn::ne {

// The provider's command line: <provider> <arguments...> --control-socket PATH --owner-uid UID,
// and for the clean-up <provider> <arguments...> --cleanup.
inline constexpr const char* kControlSocketFlag = "--control-socket";
inline constexpr const char* kOwnerUidFlag = "--owner-uid";
inline constexpr const char* kCleanupFlag = "--cleanup";

struct TunnelSessionSettings {
  std::filesystem::path provider;  // the provider program, by path
  std::vector<std::string> arguments;
  // Where the control socket's private directory is made.
  std::filesystem::path socket_parent = std::filesystem::temp_directory_path();
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds stop_grace{5000};
  std::chrono::milliseconds term_grace{3000};
  // More than the provider's own stop (its limit, 10 s, and the undo after it).
  std::chrono::milliseconds end_timeout{20000};
  std::chrono::milliseconds cleanup_timeout{30000};
  ControlSettings control;
  // Asked before each launch: why the provider could not do its work if launched now (none:
  // it can). The application's provider needs CAP_NET_ADMIN (check_network_admin); empty:
  // no check, for providers that need no privilege.
  std::function<std::optional<ProviderError>(const std::filesystem::path& provider)> preflight;
};

struct StatusEvent {
  TunnelStatus status = TunnelStatus::kDisconnected;
  std::optional<ProviderError> error;  // with disconnected: why, when it was not a plain stop
  friend bool operator==(const StatusEvent&, const StatusEvent&) = default;
};

// The session's own errors (the provider's come in its own domain).
inline constexpr const char* kTunnelSessionErrorDomain = "vorn.TunnelSession";
enum TunnelSessionErrorCode : std::int64_t {
  kAlreadyRunning = 1,
  kLaunchFailed = 2,
  kNotConnected = 3,
  kProviderDidNotConnect = 4,
  kProviderExited = 5,
  kProviderDidNotEnd = 6,
};

class TunnelSession {
 public:
  using StatusHandler = std::function<void(const StatusEvent& event)>;
  using ReplyHandler = std::function<void(std::optional<std::string> response)>;

  TunnelSession(TunnelSessionSettings settings, StatusHandler on_status);
  // Stops a running provider and waits until it is gone and cleaned up (never from a handler).
  ~TunnelSession();
  TunnelSession(const TunnelSession&) = delete;
  TunnelSession& operator=(const TunnelSession&) = delete;

  // Launches the provider; fails while one runs (until its clean-up is over), when the
  // options would make a start over the control channel's limit (control_message_too_large;
  // nothing is launched), when the preflight refuses (with its error; nothing is launched) or
  // when the launch fails.
  Result<void, ProviderError> start(std::optional<TunnelOptions> options);
  // Sends a message to the provider; `reply` gets its response (none when it answered with
  // none or the session ended first). Fails unless the control connection is up.
  Result<void, ProviderError> send_provider_message(std::string data, ReplyHandler reply = {});
  // Asks the provider for its status; the answer arrives as an event when it differs.
  void request_status();
  // Stops the provider; returns at once (the events tell the rest). Nothing when none runs.
  void stop();

  TunnelStatus status() const;
  // Waits until no provider runs and its clean-up is over.
  bool wait_until_disconnected(std::chrono::milliseconds limit) const;

 private:
  struct Run;
  void supervise(std::shared_ptr<Run> run);
  // (Not named emit: the host that includes this is a Qt program, where emit is a macro.)
  void report(Run& run, StatusEvent event);

  TunnelSessionSettings settings_;
  StatusHandler on_status_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  TunnelStatus status_ = TunnelStatus::kDisconnected;
  std::shared_ptr<Run> run_;
  std::thread supervisor_;
};

}  // namespace vorn::ne
