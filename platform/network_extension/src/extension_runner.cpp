/*
 * Runs a packet tunnel provider on one event loop. Provider callbacks, control-connection handlers
 * and completions only post Events to a mutex-guarded queue and write the eventfd; run drains that
 * queue on its own thread, so state changes and settings changes happen there. The state moves
 * from idle through starting and running to stopping and done, and begin_stop and finish_stop are
 * the only places that set stopping and done. finish_stop undoes the network settings and sends
 * the last status. run_extension sets up the control connection, the stop-signal descriptor, the
 * tunnel lock, the settings applier, the tun device and the packet flow in that order, and reports
 * any failure through fail.
 */
#include "vorn/network_extension/extension_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "ne_log.h"
#include "vorn/file_io.h"
#include "vorn/network_extension/tunnel_lock.h"
#include "vorn/overloaded.h"
#include "vorn/stop_signals.h"

namespace vorn::ne {

namespace event {
// reason is empty when the connection closed without one; the handler then says "by the host".
struct HostGone {
  std::optional<std::string> reason;
};
// The host's stream broke off in what it sent; the host may still hear why.
struct HostUnreadable {
  ControlError error;
};
// An empty error means the provider started.
struct StartDone {
  std::optional<ProviderError> error;
};
struct StopDone {};
// Empty settings ask for the applied settings to be undone; the completion is answered on the
// loop, or with a cancel error if the event is still queued when the loop ends.
struct Apply {
  std::optional<TunnelNetworkSettings> settings;
  PacketTunnelProvider::SettingsCompletion completion;
};
// Whether an error is present decides between a failed and a cancelled stop.
struct Cancel {
  std::optional<ProviderError> error;
};
struct Prepare {
  TunnelNetworkSettings settings;
};
}  // namespace event

struct ExtensionRunner::Event {
  std::variant<ControlMessage, event::HostGone, event::HostUnreadable, event::StartDone, event::StopDone, event::Apply,
               event::Cancel, event::Prepare>
      v;
};

// A value outside the enumerators is named "unknown".
std::string_view stop_reason_name(StopReason reason) {
  switch (reason) {
    case StopReason::kUserInitiated: return "user initiated";
    case StopReason::kProviderFailed: return "provider failed";
    case StopReason::kProviderCancelled: return "provider cancelled";
    case StopReason::kHostGone: return "host gone";
    case StopReason::kHostUnreadable: return "host unreadable";
    case StopReason::kTerminated: return "terminated";
  }
  return "unknown";
}

// Unless overridden, each app message is answered at once, with no data.
void PacketTunnelProvider::handle_app_message(std::string, MessageCompletion completion) {
  if (completion) completion(std::nullopt);
}

// Unless overridden, the stop completes at once, so the runner's StopDone is posted straight away.
void PacketTunnelProvider::stop_tunnel(StopReason, std::function<void()> completion) {
  if (completion) completion();
}

PacketFlow& PacketTunnelProvider::packet_flow() { return *runner_->env_.flow; }

const TunnelInterface& PacketTunnelProvider::tunnel_interface() const { return runner_->env_.interface; }

// Without a runner the completion is refused at once; otherwise the request is queued and both
// applied and answered on the loop thread.
void PacketTunnelProvider::set_tunnel_network_settings(std::optional<TunnelNetworkSettings> settings,
                                                       SettingsCompletion completion) {
  if (runner_ == nullptr) {
    if (completion) completion(settings_error(kNetworkSettingsCanceled, "the tunnel is not running"));
    return;
  }
  runner_->post(ExtensionRunner::Event{event::Apply{std::move(settings), std::move(completion)}});
}

void PacketTunnelProvider::prepare_tunnel_network_settings(TunnelNetworkSettings settings) {
  if (runner_ != nullptr) runner_->post(ExtensionRunner::Event{event::Prepare{std::move(settings)}});
}

void PacketTunnelProvider::cancel_tunnel_with_error(std::optional<ProviderError> error) {
  if (runner_ != nullptr) runner_->post(ExtensionRunner::Event{event::Cancel{std::move(error)}});
}

// A failed eventfd is only recorded here; run reports it. Attaching the provider is what routes
// its calls into this runner's queue.
ExtensionRunner::ExtensionRunner(PacketTunnelProvider& provider, ExtensionEnvironment environment,
                                 ExtensionSettings settings)
    : provider_(provider),
      env_(std::move(environment)),
      settings_(settings),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!wake_) wake_error_ = last_error();
  provider_.runner_ = this;
}

// Detaching means later settings requests are refused at once and prepare or cancel calls are
// dropped.
ExtensionRunner::~ExtensionRunner() {
  if (control_) control_->close();
  provider_.runner_ = nullptr;
}

// Callable from any thread. Stop-like events also set stop_posted_, so that stop_pending sees them
// while an apply is still running on the loop, before the loop handles them.
void ExtensionRunner::post(Event event) {
  const auto* message = std::get_if<ControlMessage>(&event.v);
  const bool stop = (message != nullptr && std::holds_alternative<control::Stop>(*message)) ||
                    std::holds_alternative<event::HostGone>(event.v) ||
                    std::holds_alternative<event::HostUnreadable>(event.v) || std::holds_alternative<event::Cancel>(event.v);
  {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  if (stop) stop_posted_ = true;
  // Writing 1 adds to the eventfd counter, which wakes the poll in run; a failed write is ignored.
  const std::uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
}

// Polls the signal descriptor with a zero timeout without reading it, so the loop still sees the
// signal afterwards; it serves as the applier's check for whether to give up.
bool ExtensionRunner::stop_pending() const {
  if (stop_posted_) return true;
  if (!env_.stop_signals) return false;
  pollfd signals{env_.stop_signals.get(), POLLIN, 0};
  return ::poll(&signals, 1, 0) > 0 && (signals.revents & POLLIN) != 0;
}

// Sends the host a single disconnected status with the error over a temporary connection with no
// handlers; without a control connection only the log records it. Always returns exit status 1.
int ExtensionRunner::fail(ProviderError error) {
  log().write(oslog::Type::kError, "the tunnel cannot start: " + error.to_string());
  if (env_.control) {
    ControlConnection c(std::move(env_.control), settings_.control, {});
    (void)c.send(control::Status{TunnelStatus::kDisconnected, std::move(error)});
    c.close();
  }
  return 1;
}

// With a control connection the start comes from the host; without one the launch options start
// the tunnel through a locally posted Start.
int ExtensionRunner::run(std::optional<TunnelOptions> options) {
  // Without it nothing would wake the loop, and the tunnel could neither start nor stop.
  if (!wake_) return fail(settings_error(kNetworkSettingsFailed, "cannot make an eventfd: " + wake_error_.message()));
  if (env_.control) {
    // The extension's standard output and error lead to its host, which may be gone before
    // the extension is done: a write there must fail, not end the process before it has
    // undone its settings.
    ::signal(SIGPIPE, SIG_IGN);
    control_ = std::make_unique<ControlConnection>(
        std::move(env_.control), settings_.control,
        ControlConnection::Handlers{[this](ControlMessage m) { post(Event{std::move(m)}); },
                                    [this](std::optional<std::string> why) { post(Event{event::HostGone{why}}); },
                                    [this](ControlError e) { post(Event{event::HostUnreadable{std::move(e)}}); }});
  } else {
    post(Event{ControlMessage(control::Start{std::move(options)})});
  }
  while (state_ != State::kDone) {
    // The loop blocks without a timeout except while stopping, when it waits only for the time
    // left to the deadline, rounded up and never negative: 1.2 ms left gives 2.
    int timeout = -1;
    if (state_ == State::kStopping) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(stop_deadline_ - std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::max<std::int64_t>(0, left.count()));
    }
    // Index 0 is the eventfd and index 1 the stop signals (poll skips an fd of -1); the applier's
    // descriptors follow from index 2.
    std::vector<pollfd> fds = {{wake_.get(), POLLIN, 0}, {env_.stop_signals ? env_.stop_signals.get() : -1, POLLIN, 0}};
    // What the applied settings follow (local networks, a rewritten resolv.conf) is caught
    // up on this thread, between the settings' own changes.
    for (int fd : env_.applier->watched_descriptors()) fds.push_back(pollfd{fd, POLLIN, 0});
    // A poll failure other than an interrupt ends the run at once, still undoing the settings.
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
      log().write(oslog::Type::kError, "extension loop: " + last_error().message());
      begin_stop(StopReason::kTerminated, std::nullopt);
      finish_stop();
      break;
    }
    // The read resets the nonblocking eventfd counter; the queue is drained below whether or not
    // anything was counted.
    std::uint64_t count;
    (void)!::read(wake_.get(), &count, sizeof count);
    // Up to 64 bytes of the signal descriptor are drained; repeated signals are harmless, since
    // begin_stop ignores a second stop.
    if (fds[1].revents & POLLIN) {
      char drain[64];
      (void)!::read(env_.stop_signals.get(), drain, sizeof drain);
      log().write(oslog::Type::kDefault, "stop signal received");
      begin_stop(StopReason::kTerminated, std::nullopt);
    }
    if (std::any_of(fds.begin() + 2, fds.end(), [](const pollfd& p) { return p.revents != 0; })) {
      env_.applier->follow_changes();
    }
    // Swapping under the lock lets handlers run unlocked; anything they post writes the eventfd
    // again and is handled on the next pass.
    std::deque<Event> batch;
    {
      std::lock_guard lock(mutex_);
      batch.swap(events_);
    }
    for (auto& e : batch) handle(e);
    // The deadline is checked after the batch, so a StopDone in the same batch finishes the stop
    // first.
    if (state_ == State::kStopping && std::chrono::steady_clock::now() >= stop_deadline_) {
      log().write(oslog::Type::kError, "the provider did not finish stopping in time; undoing the settings anyway");
      finish_stop();
    }
  }
  if (control_) control_->close();
  // Settings requests that arrived too late are answered, so that nobody waits on them.
  std::deque<Event> rest;
  {
    std::lock_guard lock(mutex_);
    rest.swap(events_);
  }
  for (auto& e : rest) {
    if (auto* apply = std::get_if<event::Apply>(&e.v); apply && apply->completion) {
      apply->completion(settings_error(kNetworkSettingsCanceled, "the tunnel has stopped"));
    }
  }
  // 1 once a stop carried an error or the undo failed.
  return exit_code_;
}

void ExtensionRunner::handle(Event& e) {
  std::visit(
      vorn::Overloaded{
          [&](ControlMessage& m) {
            std::visit(vorn::Overloaded{
                           [&](control::Start& s) {
                             // Only one start is accepted per run; later ones are logged and
                             // dropped.
                             if (state_ != State::kIdle) {
                               log().write(oslog::Type::kError, "ignoring a second start");
                               return;
                             }
                             // The host hears "connecting" before the provider is called; the
                             // provider's completion may come on any thread and is only posted.
                             state_ = State::kStarting;
                             status_ = TunnelStatus::kConnecting;
                             send_status();
                             provider_.start_tunnel(std::move(s.options), [this](std::optional<ProviderError> error) {
                               post(Event{event::StartDone{std::move(error)}});
                             });
                           },
                           [&](control::AppMessage& a) {
                             // The id is copied first because the data is moved into the provider
                             // call.
                             const std::uint64_t id = a.id;
                             // Outside starting and running, the app message is answered at once
                             // without data, so the host is not left waiting.
                             if (state_ != State::kStarting && state_ != State::kRunning) {
                               if (control_) (void)control_->send(control::AppMessageReply{id, std::nullopt});
                               return;
                             }
                             provider_.handle_app_message(std::move(a.data), [this, id](std::optional<std::string> r) {
                               if (control_ && !host_gone_) (void)control_->send(control::AppMessageReply{id, std::move(r)});
                             });
                           },
                           [&](control::StatusQuery&) { send_status(); },
                           [&](control::Stop&) { begin_stop(StopReason::kUserInitiated, std::nullopt); },
                           [&](auto&) { log().write(oslog::Type::kError, "ignoring a control message meant for the host"); },
                       },
                       m);
          },
          [&](event::HostGone& g) {
            // Set even after the run is done, so that no later status or reply is sent to the
            // closed connection.
            host_gone_ = true;
            if (state_ == State::kDone) return;
            log().write(oslog::Type::kDefault,
                        "control connection closed (" + g.reason.value_or("by the host") + "): stopping the tunnel");
            begin_stop(StopReason::kHostGone, std::nullopt);
          },
          [&](event::HostUnreadable& u) {
            // Nothing more of the host's is read, the start it may have sent included; the
            // host still hears why, in the final status, and the run ends as failed.
            log().write(oslog::Type::kError, "control connection unreadable: " + u.error.to_string());
            // The read error becomes the run's error, which makes the exit status 1 and reaches
            // the host in the final status.
            begin_stop(StopReason::kHostUnreadable, u.error.as_provider_error());
          },
          [&](event::StartDone& d) {
            if (state_ != State::kStarting) return;  // too late: the tunnel is stopping already
            if (!d.error) {
              state_ = State::kRunning;
              status_ = TunnelStatus::kConnected;
              send_status();
              return;
            }
            log().write(oslog::Type::kError, "the tunnel failed to start: " + d.error->to_string());
            begin_stop(StopReason::kProviderFailed, std::move(d.error));
          },
          [&](event::StopDone&) {
            // Outside stopping it is ignored, e.g. when the deadline already finished the stop.
            if (state_ == State::kStopping) finish_stop();
          },
          [&](event::Apply& a) {
            std::optional<ProviderError> error;
            // Every Apply gets exactly one answer here: refused while stopping or done, applied
            // with stop_pending as the abort check, or undone when no settings were given.
            if (state_ == State::kStopping || state_ == State::kDone) {
              error = settings_error(kNetworkSettingsCanceled, "the tunnel is stopping");
            } else if (a.settings) {
              if (auto r = env_.applier->apply(*a.settings, env_.interface, [this] { return stop_pending(); }); !r) {
                error = r.error();
              }
            } else if (auto r = env_.applier->undo(); !r) {
              error = settings_error(kNetworkSettingsFailed, r.error());
            }
            if (a.completion) a.completion(std::move(error));
          },
          [&](event::Prepare& p) {
            // Only a start's: what a running or stopping tunnel has in force stays as it is.
            if (state_ != State::kStarting) return;
            // A failed prepare is only logged; the later apply still does the full work.
            if (auto r = env_.applier->prepare(p.settings, env_.interface); !r) {
              log().write(oslog::Type::kError, "network settings not prepared (the apply goes the whole way): " + r.error());
            }
          },
          [&](event::Cancel& c) {
            // An error makes the stop a failure with exit status 1; none makes it a plain cancel.
            const StopReason reason = c.error ? StopReason::kProviderFailed : StopReason::kProviderCancelled;
            begin_stop(reason, std::move(c.error));
          },
      },
      e.v);
}

// Only the first call counts: a later reason and its error are dropped once stopping or done.
void ExtensionRunner::begin_stop(StopReason reason, std::optional<ProviderError> error) {
  if (state_ == State::kStopping || state_ == State::kDone) return;
  if (error) {
    // A tunnel that ends with an error did not stop cleanly, whoever started it: a caller
    // without a host has only the exit status to tell.
    error_ = std::move(error);
    exit_code_ = 1;
  }
  log().write(oslog::Type::kDefault, "stopping the tunnel: " + std::string(stop_reason_name(reason)));
  // In idle nothing has started, so there is no provider stop to wait for and the stop finishes at
  // once.
  if (state_ == State::kIdle) {
    finish_stop();
    return;
  }
  state_ = State::kStopping;
  status_ = TunnelStatus::kDisconnecting;
  send_status();
  // If no StopDone arrives by this deadline, run finishes the stop anyway.
  stop_deadline_ = std::chrono::steady_clock::now() + settings_.stop_timeout;
  provider_.stop_tunnel(reason, [this] { post(Event{event::StopDone{}}); });
}

// Reached from StopDone, the stop deadline, a poll failure or a stop while idle.
void ExtensionRunner::finish_stop() {
  if (auto r = env_.applier->undo(); !r) {
    log().write(oslog::Type::kError, "undoing the network settings failed: " + r.error());
    // Whatever ended the tunnel (logged when it did), the host hears this: a user whose
    // resolver or routes stay changed must not be shown a plain disconnect. Only a missing
    // privilege says more: what could not be taken back for lack of it could not be made.
    if (!error_ || !is_network_admin_required(*error_)) error_ = settings_not_restored(r.error());
    exit_code_ = 1;
  }
  // The final status carries error_, since send_status attaches an error only to a disconnected
  // status.
  state_ = State::kDone;
  status_ = TunnelStatus::kDisconnected;
  send_status();
}

// Nothing is sent without a control connection or once the host is gone; a failed send is only
// logged.
void ExtensionRunner::send_status() {
  if (!control_ || host_gone_) return;
  control::Status s{status_, status_ == TunnelStatus::kDisconnected ? error_ : std::nullopt};
  if (auto r = control_->send(s); !r) log().write(oslog::Type::kError, "status not sent: " + r.error());
}

// A control descriptor passed in wins over the socket path; with neither, start options are
// required.
int run_extension(PacketTunnelProvider& provider, ExtensionLaunch launch) {
  ExtensionEnvironment env;
  if (launch.control) {
    env.control = std::move(launch.control);
  } else if (!launch.control_socket.empty()) {
    auto control = connect_control_socket(launch.control_socket, launch.owner_uid);
    if (!control) {
      log().write(oslog::Type::kError, "no control connection: " + control.error());
      return 1;
    }
    env.control = std::move(*control);
  } else if (!launch.options) {
    log().write(oslog::Type::kError, "neither a control socket nor start options");
    return 1;
  }
  // A refused launch is reported before the lock is taken or anything on the network is touched.
  if (launch.refused) {
    ExtensionRunner runner(provider, std::move(env), launch.extension);
    return runner.fail(std::move(*launch.refused));
  }
  // signals lives until this function returns, keeping the stop-signal watch in place for the
  // whole run.
  StopSignals signals;
  env.stop_signals = signals.take_read_end();
  if (!env.stop_signals) {
    const std::string why = "cannot watch for stop signals: " + last_error().message();
    ExtensionRunner runner(provider, std::move(env), launch.extension);
    return runner.fail(settings_error(kNetworkSettingsFailed, why));
  }
  // Held until this returns, after the last undo; nothing is changed before it is held.
  std::optional<TunnelLock> lock;
  auto taken = TunnelLock::take(launch.network.state_directory);
  if (!taken) {
    ExtensionRunner runner(provider, std::move(env), launch.extension);
    // A lock held elsewhere means another tunnel is running; any other failure to take it is a
    // settings failure.
    return runner.fail(taken.error().held ? another_tunnel_running(taken.error().description)
                                          : settings_error(kNetworkSettingsFailed, taken.error().description));
  }
  lock.emplace(std::move(*taken));
  // The applier is created only after the lock is held.
  env.applier = std::make_unique<SystemSettingsApplier>(launch.network);
  auto device = open_tun_device(launch.interface_name, TunOffload::kEnabled);
  if (!device) {
    ExtensionRunner runner(provider, std::move(env), launch.extension);
    std::string why = "cannot create the tunnel interface: " + device.error().message();
    // A permission refusal is reported as needing network admin, which finish_stop would not
    // overwrite.
    return runner.fail(is_permission_refusal(device.error()) ? network_admin_required(std::move(why))
                                                             : settings_error(kNetworkSettingsFailed, std::move(why)));
  }
  env.interface = device->second;
  auto flow = TunPacketFlow::create(std::move(device->first), device->second, launch.packet_flow);
  if (!flow) {
    ExtensionRunner runner(provider, std::move(env), launch.extension);
    return runner.fail(settings_error(kNetworkSettingsFailed, "cannot run the tunnel interface: " + flow.error().message()));
  }
  env.flow = std::move(*flow);
  ExtensionRunner runner(provider, std::move(env), launch.extension);
  return runner.run(std::move(launch.options));
}

}  // namespace vorn::ne
