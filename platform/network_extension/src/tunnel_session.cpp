#include "vorn/network_extension/tunnel_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <variant>

#include "ne_log.h"
#include "vorn/network_extension/process.h"
#include "vorn/file_io.h"
#include "vorn/overloaded.h"

namespace vorn::ne {

namespace {

ProviderError session_error(TunnelSessionErrorCode code, std::string description) {
  return ProviderError{kTunnelSessionErrorDomain, code, std::move(description)};
}

struct ControlClosed {
  std::optional<std::string> reason;
};

using Inbound = std::variant<ControlMessage, ControlClosed>;

std::string describe_exit(int status) {
  if (WIFEXITED(status)) return "exit code " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// What a clean-up that could not put everything back says of it, in its own last line that
// says so ("clean-up failed: <why>"); none when it did not say so (a clean-up refused while
// another provider holds the namespace changed nothing, and left nothing of this run's).
std::optional<std::string> cleanup_failure(const CommandResult& result) {
  constexpr std::string_view kSaid = "clean-up failed: ";
  const auto at = result.output.rfind(kSaid);
  if (at == std::string::npos) return std::nullopt;
  const auto from = at + kSaid.size();
  const auto end = result.output.find('\n', from);
  std::string why = result.output.substr(from, end == std::string::npos ? std::string::npos : end - from);
  if (why.empty()) return std::nullopt;
  return why;
}

}  // namespace

// One launch of the provider: what the supervisor thread owns, and what the API reaches
// under `mutex`.
struct TunnelSession::Run {
  pid_t pid = -1;
  UniqueFd pidfd;
  UniqueFd output;
  std::optional<ControlListener> listener;
  std::optional<TunnelOptions> options;
  UniqueFd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};

  std::mutex mutex;
  std::deque<Inbound> inbox;
  bool stop_requested = false;
  std::shared_ptr<ControlConnection> control;
  std::map<std::uint64_t, ReplyHandler> replies;
  std::uint64_t next_id = 1;
  TunnelStatus reported = TunnelStatus::kDisconnected;

  void notify() {
    const std::uint64_t one = 1;
    (void)!::write(wake.get(), &one, sizeof one);
  }
  std::shared_ptr<ControlConnection> connection() {
    std::lock_guard lock(mutex);
    return control;
  }
};

TunnelSession::TunnelSession(TunnelSessionSettings settings, StatusHandler on_status)
    : settings_(std::move(settings)), on_status_(std::move(on_status)) {}

TunnelSession::~TunnelSession() {
  stop();
  if (supervisor_.joinable()) supervisor_.join();
}

TunnelStatus TunnelSession::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

bool TunnelSession::wait_until_disconnected(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return run_ == nullptr; });
}

Result<void, ProviderError> TunnelSession::start(std::optional<TunnelOptions> options) {
  std::lock_guard lock(mutex_);
  if (run_) return err(session_error(kAlreadyRunning, "the tunnel is already running"));
  // A start the provider would not read fails here, before a privileged program is launched
  // for nothing, with the words the provider itself would answer it with.
  if (auto frame = encode_frame(control::Start{options}, settings_.control.max_frame); !frame) {
    const ProviderError refused = frame.error().as_provider_error();
    control_log().write(oslog::Type::kError, "tunnel provider not started: " + refused.to_string());
    return err(refused);
  }
  if (settings_.preflight) {
    if (auto refused = settings_.preflight(settings_.provider)) {
      control_log().write(oslog::Type::kError, "tunnel provider not started: " + refused->to_string());
      return err(std::move(*refused));
    }
  }
  if (supervisor_.joinable()) {
    // The last run's thread is done but for its final event; from inside that event it
    // cannot wait for itself.
    if (supervisor_.get_id() == std::this_thread::get_id()) {
      supervisor_.detach();
    } else {
      supervisor_.join();
    }
  }

  auto run = std::make_shared<Run>();
  run->options = std::move(options);
  auto listener = ControlListener::create(settings_.socket_parent);
  if (!listener) return err(session_error(kLaunchFailed, "cannot make the control socket: " + listener.error()));
  run->listener.emplace(std::move(*listener));

  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) {
    return err(session_error(kLaunchFailed, "cannot start the tunnel provider: " + last_error().message()));
  }
  run->output.reset(pipefd[0]);
  UniqueFd output_write(pipefd[1]);
  std::vector<std::string> argv = {settings_.provider.string()};
  argv.insert(argv.end(), settings_.arguments.begin(), settings_.arguments.end());
  argv.insert(argv.end(), {kControlSocketFlag, run->listener->path().string(), kOwnerUidFlag,
                           std::to_string(::geteuid())});
  auto pid = spawn_process(argv, output_write.get(), output_write.get());
  if (!pid) {
    return err(session_error(kLaunchFailed, "cannot start the tunnel provider " + settings_.provider.string() + ": " +
                                                pid.error().message()));
  }
  run->pid = *pid;
  auto pidfd = open_process_fd(*pid);
  if (!pidfd) {
    ::kill(*pid, SIGKILL);
    while (::waitpid(*pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return err(session_error(kLaunchFailed, "cannot watch the tunnel provider: " + pidfd.error().message()));
  }
  run->pidfd = std::move(*pidfd);
  control_log().write(oslog::Type::kDefault, "tunnel provider started, pid " + std::to_string(*pid));

  run_ = run;
  status_ = TunnelStatus::kConnecting;
  supervisor_ = std::thread(&TunnelSession::supervise, this, run);
  return {};
}

Result<void, ProviderError> TunnelSession::send_provider_message(std::string data, ReplyHandler reply) {
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(mutex_);
    run = run_;
  }
  if (!run) return err(session_error(kNotConnected, "the tunnel is not running"));
  std::shared_ptr<ControlConnection> control;
  std::uint64_t id;
  {
    std::lock_guard lock(run->mutex);
    if (!run->control || run->stop_requested) return err(session_error(kNotConnected, "the tunnel provider is not connected"));
    control = run->control;
    id = run->next_id++;
    if (reply) run->replies.emplace(id, std::move(reply));
  }
  if (auto sent = control->send(control::AppMessage{id, std::move(data)}); !sent) {
    std::lock_guard lock(run->mutex);
    run->replies.erase(id);
    return err(session_error(kNotConnected, "provider message not sent: " + sent.error()));
  }
  return {};
}

void TunnelSession::request_status() {
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(mutex_);
    run = run_;
  }
  if (!run) return;
  if (auto control = run->connection()) (void)control->send(control::StatusQuery{});
}

void TunnelSession::stop() {
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(mutex_);
    run = run_;
  }
  if (!run) return;
  {
    std::lock_guard lock(run->mutex);
    run->stop_requested = true;
  }
  run->notify();
}

void TunnelSession::report(Run& run, StatusEvent event) {
  if (event.status == run.reported) return;
  run.reported = event.status;
  {
    std::lock_guard lock(mutex_);
    status_ = event.status;
  }
  changed_.notify_all();
  if (on_status_) on_status_(event);
}

void TunnelSession::supervise(std::shared_ptr<Run> run) {
  using Clock = std::chrono::steady_clock;
  // kLetGo: killed, or out of our reach with its connection closed; it has `end_timeout` to end.
  enum class Escalation { kNone, kStopSent, kTermSent, kLetGo } escalation = Escalation::kNone;
  std::optional<Clock::time_point> deadline;
  std::string pending_output;
  bool final_status_seen = false;
  std::optional<ProviderError> provider_error;
  std::optional<ProviderError> session_failure;
  bool stop_seen = false;
  bool control_closed = false;

  auto log_output = [&](bool flush) {
    for (auto nl = pending_output.find('\n'); nl != std::string::npos; nl = pending_output.find('\n')) {
      control_log().write(oslog::Type::kDefault, "tunnel provider: " + pending_output.substr(0, nl));
      pending_output.erase(0, nl + 1);
    }
    if (pending_output.size() > 4096 || (flush && !pending_output.empty())) {
      control_log().write(oslog::Type::kDefault, "tunnel provider: " + pending_output);
      pending_output.clear();
    }
  };
  auto read_output = [&] {
    char buf[4096];
    ssize_t n = ::read(run->output.get(), buf, sizeof buf);
    if (n > 0) {
      pending_output.append(buf, static_cast<std::size_t>(n));
      log_output(false);
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      run->output.reset();
    }
  };
  bool given_up = false;
  // A provider stops by itself when its control connection closes, and one that has not
  // connected cannot connect any more once the socket is gone.
  auto let_go = [&] {
    if (run->listener) run->listener->remove();
    if (auto control = run->connection()) control->close();
    escalation = Escalation::kLetGo;
    deadline = Clock::now() + settings_.end_timeout;
  };
  auto signal_provider = [&](int sig) {
    if (::kill(run->pid, sig) == 0) return true;
    // A set-uid provider is root's alone once it runs.
    control_log().write(oslog::Type::kError, "tunnel provider not signalled (" + last_error().message() +
                                                 "): closing its control connection, on which it stops");
    return false;
  };
  // Escalates a stop one step: the stop message, then SIGTERM, then SIGKILL, then the end of
  // the wait.
  auto escalate = [&] {
    const auto now = Clock::now();
    if (escalation == Escalation::kNone) {
      escalation = Escalation::kStopSent;
      deadline = now + settings_.stop_grace;
      if (auto control = run->connection()) {
        if (control->send(control::Stop{})) return;
      }
      // No way to ask: go on at once.
      deadline = now;
    } else if (escalation == Escalation::kStopSent) {
      control_log().write(oslog::Type::kDefault, "tunnel provider did not stop in time: SIGTERM");
      if (!signal_provider(SIGTERM)) {
        let_go();
        return;
      }
      escalation = Escalation::kTermSent;
      deadline = now + settings_.term_grace;
    } else if (escalation == Escalation::kTermSent) {
      control_log().write(oslog::Type::kError, "tunnel provider ignored SIGTERM: SIGKILL");
      signal_provider(SIGKILL);
      let_go();
    } else {
      control_log().write(oslog::Type::kError, "tunnel provider pid " + std::to_string(run->pid) +
                                                   " did not end: no longer waiting for it");
      given_up = true;
    }
  };

  auto take_status = [&](const control::Status& s) {
    if (s.status == TunnelStatus::kDisconnected) {
      // Reported only once the process is gone and cleaned up.
      final_status_seen = true;
      provider_error = s.error;
    } else if (run->reported != TunnelStatus::kDisconnecting) {
      report(*run, StatusEvent{s.status, std::nullopt});
    }
  };

  report(*run, StatusEvent{TunnelStatus::kConnecting, std::nullopt});
  deadline = Clock::now() + settings_.connect_timeout;
  bool connected = false;
  bool exited = false;
  while (!exited && !given_up) {
    int timeout = -1;
    if (deadline) {
      timeout = static_cast<int>(std::max<std::int64_t>(
          0, std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count()));
    }
    pollfd fds[4] = {{run->pidfd.get(), POLLIN, 0},
                     {run->wake.get(), POLLIN, 0},
                     {run->output ? run->output.get() : -1, POLLIN, 0},
                     {!connected && run->listener ? run->listener->fd() : -1, POLLIN, 0}};
    if (::poll(fds, 4, timeout) < 0 && errno != EINTR) break;
    if (fds[2].revents) read_output();
    if (fds[3].revents & POLLIN) {
      auto fd = run->listener->accept({0, ::geteuid()});
      if (!fd) {
        control_log().write(oslog::Type::kError, fd.error());
      } else if (*fd) {
        connected = true;
        run->listener->remove();
        auto control = std::make_shared<ControlConnection>(
            std::move(**fd), settings_.control,
            ControlConnection::Handlers{[r = run.get()](ControlMessage m) {
                                          {
                                            std::lock_guard lock(r->mutex);
                                            r->inbox.push_back(std::move(m));
                                          }
                                          r->notify();
                                        },
                                        [r = run.get()](std::optional<std::string> why) {
                                          {
                                            std::lock_guard lock(r->mutex);
                                            r->inbox.push_back(ControlClosed{std::move(why)});
                                          }
                                          r->notify();
                                        }});
        bool stop_now;
        {
          std::lock_guard lock(run->mutex);
          run->control = control;
          stop_now = run->stop_requested;
        }
        if (escalation == Escalation::kNone && !stop_now) {
          deadline.reset();
          // Its size was checked at the start; what can still fail is the socket, whose end
          // the provider notices.
          if (auto sent = control->send(control::Start{run->options}); !sent) {
            control_log().write(oslog::Type::kError, "start not sent to the tunnel provider: " + sent.error());
          }
        } else {
          // Too late: the session is ending this run, and a tunnel must not come up under it.
          control->close();
        }
      }
    }
    if (fds[1].revents) {
      std::uint64_t count;
      (void)!::read(run->wake.get(), &count, sizeof count);
    }
    std::deque<Inbound> inbox;
    bool stop_requested;
    {
      std::lock_guard lock(run->mutex);
      inbox.swap(run->inbox);
      stop_requested = run->stop_requested;
    }
    for (auto& in : inbox) {
      std::visit(vorn::Overloaded{
                     [&](ControlMessage& m) {
                       if (auto* s = std::get_if<control::Status>(&m)) {
                         take_status(*s);
                       } else if (auto* r = std::get_if<control::AppMessageReply>(&m)) {
                         ReplyHandler handler;
                         {
                           std::lock_guard lock(run->mutex);
                           if (auto it = run->replies.find(r->id); it != run->replies.end()) {
                             handler = std::move(it->second);
                             run->replies.erase(it);
                           }
                         }
                         if (handler) handler(std::move(r->data));
                       } else {
                         control_log().write(oslog::Type::kError, "ignoring a control message meant for the provider");
                       }
                     },
                     [&](ControlClosed& c) {
                       control_closed = true;
                       if (c.reason) control_log().write(oslog::Type::kError, "control connection: " + *c.reason);
                       // The provider is on its way out; it gets the same grace as after a stop.
                       if (escalation == Escalation::kNone) {
                         escalation = Escalation::kStopSent;
                         deadline = Clock::now() + settings_.stop_grace;
                       }
                     },
                 },
                 in);
    }
    if (stop_requested && !stop_seen) {
      stop_seen = true;
      report(*run, StatusEvent{TunnelStatus::kDisconnecting, std::nullopt});
      if (connected) {
        if (escalation == Escalation::kNone) escalate();
      } else if (escalation == Escalation::kNone) {
        escalation = Escalation::kStopSent;  // no connection to ask on: SIGTERM next
        deadline = Clock::now();
      }
    }
    if (fds[0].revents) {
      exited = true;
      break;
    }
    if (deadline && Clock::now() >= *deadline) {
      if (!connected && escalation == Escalation::kNone) {
        session_failure = session_error(kProviderDidNotConnect, "the tunnel provider did not connect");
        control_log().write(oslog::Type::kError, session_failure->description);
        run->listener->remove();
        escalation = Escalation::kStopSent;
      }
      escalate();
    }
  }

  int wait_status = 0;
  if (given_up) {
    // Reaped whenever it ends; its output is no longer read.
    std::thread([pid = run->pid] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    run->output.reset();
  } else {
    while (::waitpid(run->pid, &wait_status, 0) < 0 && errno == EINTR) {
    }
  }
  while (run->output) read_output();
  log_output(true);
  // The process is gone, so its end of the socket is closed: the reader drains the frames
  // still on their way (the final status among them) and then reports the close.
  std::shared_ptr<ControlConnection> control = run->connection();
  for (bool closed = control == nullptr || control_closed; !closed;) {
    {
      std::lock_guard lock(run->mutex);
      for (auto& in : run->inbox) {
        if (std::holds_alternative<ControlClosed>(in)) closed = true;
        if (auto* m = std::get_if<ControlMessage>(&in)) {
          if (auto* s = std::get_if<control::Status>(m)) take_status(*s);
        }
      }
      run->inbox.clear();
    }
    if (closed) break;
    pollfd p{run->wake.get(), POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) break;  // held open by something else: give up on it
    std::uint64_t count;
    (void)!::read(run->wake.get(), &count, sizeof count);
  }
  std::map<std::uint64_t, ReplyHandler> replies;
  {
    std::lock_guard lock(run->mutex);
    run->control.reset();
    replies.swap(run->replies);
  }
  if (control) control->close();
  for (auto& [id, handler] : replies) {
    if (handler) handler(std::nullopt);
  }
  if (!given_up) control_log().write(oslog::Type::kDefault, "tunnel provider ended: " + describe_exit(wait_status));

  std::vector<std::string> cleanup = {settings_.provider.string()};
  cleanup.insert(cleanup.end(), settings_.arguments.begin(), settings_.arguments.end());
  cleanup.push_back(kCleanupFlag);
  auto cleaned = run_command(cleanup, settings_.cleanup_timeout);
  std::optional<ProviderError> unrestored;
  if (!cleaned || cleaned->exit_code != 0) {
    control_log().write(oslog::Type::kError,
                        "tunnel clean-up failed: " +
                            (cleaned ? describe_exit(cleaned->exit_code << 8) + " " + cleaned->output
                                     : cleaned.error().message()));
    if (cleaned) {
      if (auto why = cleanup_failure(*cleaned)) unrestored = settings_not_restored(*why);
    }
  }

  std::optional<ProviderError> error = session_failure;
  // What matters most then: a provider of this run may still be there (and holds what the
  // clean-up would have undone).
  if (given_up) {
    error = session_error(kProviderDidNotEnd, "the tunnel provider did not end (pid " + std::to_string(run->pid) + ")");
  }
  if (!error) error = provider_error;
  if (!error && !final_status_seen && !stop_seen) {
    error = session_error(kProviderExited, "the tunnel provider exited unexpectedly (" + describe_exit(wait_status) + ")");
  }
  // Next: settings left changed, unless the provider has said so itself or lacked the
  // privilege to change them at all.
  if (unrestored && !given_up && !(error && (is_settings_not_restored(*error) || is_network_admin_required(*error)))) {
    error = std::move(unrestored);
  }
  // The run is over before its last event goes out, so that whoever hears it can start
  // the next one at once. Nothing of the session is touched after the handler returns.
  {
    std::lock_guard lock(mutex_);
    status_ = TunnelStatus::kDisconnected;
    run_.reset();
  }
  changed_.notify_all();
  if (on_status_) on_status_(StatusEvent{TunnelStatus::kDisconnected, std::move(error)});
}

}  // namespace vorn::ne
