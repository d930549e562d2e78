#include "vorn/network_extension/control_connection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "ne_log.h"
#include "vorn/file_io.h"

namespace vorn::ne {

// Shared with the reader thread, which may outlive the connection object when that is
// destroyed from one of its own handlers.
struct ControlConnection::State {
  UniqueFd socket;
  UniqueFd wake;
  ControlSettings settings;
  Handlers handlers;
  std::mutex send_mutex;
  std::atomic<bool> closed{false};
};

ControlConnection::ControlConnection(UniqueFd socket, ControlSettings settings, Handlers handlers)
    : state_(std::make_shared<State>()) {
  state_->socket = std::move(socket);
  state_->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  state_->settings = settings;
  state_->handlers = std::move(handlers);
  const int fd = state_->socket.get();
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(settings.send_timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>(settings.send_timeout.count() % 1000 * 1000);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  reader_ = std::thread(&ControlConnection::run, state_);
}

ControlConnection::~ControlConnection() {
  close();
  if (reader_.joinable()) reader_.detach();  // only when destroyed on the reader itself
}

void ControlConnection::close() {
  state_->closed = true;
  const std::uint64_t one = 1;
  // Without its eventfd (none could be made) the reader is woken by the socket's end instead.
  if (!state_->wake) ::shutdown(state_->socket.get(), SHUT_RDWR);
  (void)!::write(state_->wake.get(), &one, sizeof one);
  // From a handler the reader ends the socket itself once the handler returns.
  if (reader_.get_id() == std::this_thread::get_id()) return;
  if (reader_.joinable()) reader_.join();
  // A reader that ended on a broken stream left the sending half open until now.
  ::shutdown(state_->socket.get(), SHUT_RDWR);
}

Result<void, std::string> ControlConnection::send(const ControlMessage& message) {
  auto frame = encode_frame(message, state_->settings.max_frame);
  if (!frame) return err(frame.error().to_string());
  std::lock_guard lock(state_->send_mutex);
  std::string_view rest = *frame;
  while (!rest.empty()) {
    ssize_t n = ::send(state_->socket.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::string why = errno == EAGAIN ? "the peer takes no data" : last_error().message();
      // A partial frame cannot be taken back: the stream is unusable from here on.
      ::shutdown(state_->socket.get(), SHUT_RDWR);
      return err(why);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void ControlConnection::run(std::shared_ptr<State> state) {
  FrameReader reader(state->settings.max_frame);
  std::optional<std::string> reason;
  std::optional<ControlError> broken;
  char buf[16 * 1024];
  for (bool open = true; open;) {
    pollfd fds[2] = {{state->socket.get(), POLLIN, 0}, {state->wake.get(), POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      reason = "poll: " + last_error().message();
      break;
    }
    if (fds[1].revents) break;  // closed by this side
    ssize_t n = ::recv(state->socket.get(), buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      reason = last_error().message();
      break;
    }
    if (n == 0) {
      if (auto end = reader.finish(); !end) reason = end.error().to_string();
      break;
    }
    reader.push(std::string_view(buf, static_cast<std::size_t>(n)));
    for (;;) {
      auto next = reader.next();
      if (!next) {
        if (next.error().ends_connection()) {
          reason = next.error().to_string();
          broken = next.error();
          open = false;
          break;
        }
        control_log().write(oslog::Type::kError, "skipping control message: " + next.error().to_string());
        continue;
      }
      if (!*next) break;
      if (state->handlers.on_message) state->handlers.on_message(std::move(**next));
      // A handler that closed the connection stops the reading here.
      pollfd wake{state->wake.get(), POLLIN, 0};
      if (::poll(&wake, 1, 0) > 0) {
        open = false;
        break;
      }
    }
  }
  if (broken && state->handlers.on_broken) {
    // The peer's writes fail from here on rather than fill a buffer nobody reads; ours still
    // reach it.
    ::shutdown(state->socket.get(), SHUT_RD);
    state->handlers.on_broken(std::move(*broken));
    if (state->closed) ::shutdown(state->socket.get(), SHUT_RDWR);
    return;
  }
  ::shutdown(state->socket.get(), SHUT_RDWR);
  if (state->handlers.on_closed) state->handlers.on_closed(std::move(reason));
}

Result<ucred, std::error_code> peer_credentials(int socket) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return err(last_error());
  return cred;
}

namespace {

Result<sockaddr_un, std::string> unix_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  if (p.empty() || p.size() >= sizeof addr.sun_path) return err("socket path too long: " + p);
  std::memcpy(addr.sun_path, p.data(), p.size());
  return addr;
}

}  // namespace

Result<UniqueFd, std::string> connect_control_socket(const std::filesystem::path& path, uid_t owner_uid) {
  auto addr = unix_address(path);
  if (!addr) return err(addr.error());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return err("socket: " + last_error().message());
  // Started by a user with root's rights (set-uid, before it becomes root wholly), we reach
  // the path with that user's rights only: the path is theirs to choose, the sockets and
  // directories behind it are not.
  const bool as_caller = ::geteuid() == 0 && ::getuid() != 0;
  if (as_caller) {
    ::setfsgid(::getgid());
    ::setfsuid(::getuid());
  }
  const int connected = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
  const std::error_code connect_error = last_error();
  if (as_caller) {
    ::setfsuid(0);
    ::setfsgid(::getegid());
  }
  if (connected != 0) return err("connect " + path.string() + ": " + connect_error.message());
  auto cred = peer_credentials(fd.get());
  if (!cred) return err("SO_PEERCRED: " + cred.error().message());
  if (cred->uid != owner_uid) {
    return err("control socket peer runs as uid " + std::to_string(cred->uid) + ", not " + std::to_string(owner_uid));
  }
  return fd;
}

Result<ControlListener, std::string> ControlListener::create(const std::filesystem::path& parent) {
  ControlListener l;
  std::string pattern = (parent / "vornvpn-control-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return err("mkdtemp in " + parent.string() + ": " + last_error().message());
  l.directory_ = pattern;  // mkdtemp makes it 0700
  l.path_ = l.directory_ / "control.sock";
  auto addr = unix_address(l.path_);
  if (!addr) return err(addr.error());
  l.socket_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!l.socket_) return err("socket: " + last_error().message());
  if (::bind(l.socket_.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    return err("bind " + l.path_.string() + ": " + last_error().message());
  }
  // Nobody else can enter the directory, so the mode set after bind leaves no window.
  if (::chmod(l.path_.c_str(), 0600) != 0) return err("chmod: " + last_error().message());
  if (::listen(l.socket_.get(), 4) != 0) return err("listen: " + last_error().message());
  return l;
}

ControlListener::ControlListener(ControlListener&& o) noexcept
    : socket_(std::move(o.socket_)), directory_(std::exchange(o.directory_, {})), path_(std::exchange(o.path_, {})) {}

ControlListener& ControlListener::operator=(ControlListener&& o) noexcept {
  if (this != &o) {
    remove();
    socket_ = std::move(o.socket_);
    directory_ = std::exchange(o.directory_, {});
    path_ = std::exchange(o.path_, {});
  }
  return *this;
}

ControlListener::~ControlListener() { remove(); }

void ControlListener::remove() {
  socket_.reset();
  if (!path_.empty()) ::unlink(path_.c_str());
  if (!directory_.empty()) ::rmdir(directory_.c_str());
  path_.clear();
  directory_.clear();
}

Result<std::optional<UniqueFd>, std::string> ControlListener::accept(const std::vector<uid_t>& allowed_uids) {
  UniqueFd fd(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!fd) {
    if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) return std::optional<UniqueFd>();
    return err("accept: " + last_error().message());
  }
  auto cred = peer_credentials(fd.get());
  if (!cred) return err("SO_PEERCRED: " + cred.error().message());
  if (std::find(allowed_uids.begin(), allowed_uids.end(), cred->uid) == allowed_uids.end()) {
    return err("refused a control connection from uid " + std::to_string(cred->uid));
  }
  return std::optional<UniqueFd>(std::move(fd));
}

}  // namespace vorn::ne
