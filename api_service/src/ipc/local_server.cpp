#include "ipc/local_server.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "entry/service_logger.h"
#include "ipc/client_session.h"
#include "vorn/async/task.h"
#include "vorn/async/time.h"
#include "vorn/failure_backoff.h"
#include "vorn/oslog/log.h"
#include "vorn/runtime_dir.h"
#include "vorn/unique_fd.h"

namespace vorn::api {

namespace {

constexpr const char* kLog = "local-ipc";

std::string os_error(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

std::string parent_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

sockaddr_un address_of(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

std::optional<SocketFile> file_at(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return SocketFile{st.st_dev, st.st_ino};
}

// The peer's uid, from the kernel's credentials of the connection.
std::optional<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
}

// Whether a server accepts on the socket at `addr`: a connection to it is taken or queued.
// A socket whose server is gone refuses.
bool someone_listens(const sockaddr_un& addr) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool live = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 || errno == EAGAIN ||
                    errno == EINPROGRESS;
  ::close(fd);
  return live;
}

// What a file that is not a socket is, for the refusal.
const char* kind_of(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "a file";
}

// A second name for the socket at `path`, beside it, that this start made: link() never
// replaces a file, so a name someone else chose is never taken over, and the one made here
// is the only one removed later.
Result<std::string, std::string> link_aside(const std::string& path) {
  const std::size_t name = path.rfind('/') + 1;  // 0 without a slash
  const std::string prefix = path.substr(0, name) + ".~" + path.substr(name) + "." + std::to_string(::getpid()) + ".";
  for (int n = 0; n < 100; ++n) {
    const std::string aside = prefix + std::to_string(n);
    if (::link(path.c_str(), aside.c_str()) == 0) return aside;
    if (errno != EEXIST) return err(os_error("link"));
  }
  return err(std::string("no free name beside the path to move the old socket to"));
}

}  // namespace

Result<BoundServer, std::string> bind_local_server(const asio::any_io_executor& ex, const std::string& path,
                                                   std::optional<SocketFile> ours) {
  if (path.empty() || path.size() >= sizeof(sockaddr_un::sun_path)) return err(std::string("path too long"));
  if (path.find('\0') != std::string::npos) return err(std::string("path holds a NUL byte"));
  if (path.back() == '/') return err(std::string("path names a directory"));
  // Only in a directory that is ours alone may a socket at the path be replaced and one
  // made: elsewhere another user could have put a link there, or could reach the socket.
  const std::string dir = parent_of(path);
  if (auto checked = check_private_dir(dir); !checked) return err(std::move(checked).error());
  // Starts on the directory's paths, of this process or another, go one at a time: two that
  // both found a socket left behind would otherwise each put theirs there, and one of them
  // would serve a socket nobody can reach.
  UniqueFd lock(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!lock) return err(os_error("open"));
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return err(os_error("flock"));
  }
  // Only a socket is ever replaced: anything else at the path is someone's file, which a
  // mistyped path must not destroy. The newest server of this process takes over from an
  // older one; another server that still serves the path keeps it: its UIs would be cut off
  // for a server they never asked for. A socket whose server is gone is replaced.
  struct stat there {};
  const bool occupied = ::lstat(path.c_str(), &there) == 0;
  if (!occupied && errno != ENOENT) return err(os_error("lstat"));
  if (occupied && !S_ISSOCK(there.st_mode)) {
    return err(std::string(kind_of(there.st_mode)) + " is there, not a socket; it is left as it is");
  }
  if (occupied && !(ours && SocketFile{there.st_dev, there.st_ino} == *ours) && someone_listens(address_of(path))) {
    return err(std::string("a server is already listening there"));
  }

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return err(os_error("socket"));
  // The socket at the path is moved aside, not removed, until the new one listens: should
  // anything fail, it is put back, and a server of this process that served there goes on
  // serving. (The new socket is bound at the path itself: the name a socket was bound to is
  // the one the system shows for it.)
  std::optional<std::string> aside;
  bool bound = false;
  auto fail = [&](std::string why) {
    ::close(fd);
    if (bound) ::unlink(path.c_str());
    // Put back only where nothing has appeared meanwhile; else the old socket keeps its
    // second name rather than taking the place of whatever is there now.
    if (aside && ::link(aside->c_str(), path.c_str()) == 0) ::unlink(aside->c_str());
    return err(std::move(why));
  };
  if (occupied) {
    auto linked = link_aside(path);
    if (!linked) return fail(std::move(linked).error());
    if (::unlink(path.c_str()) != 0) {
      const std::string why = os_error("unlink");
      ::unlink(linked->c_str());
      return fail(why);
    }
    aside = std::move(*linked);
  }
  const sockaddr_un addr = address_of(path);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return fail(os_error("bind"));
  bound = true;
  if (::chmod(path.c_str(), 0600) != 0) return fail(os_error("chmod"));
  if (::listen(fd, SOMAXCONN) != 0) return fail(os_error("listen"));
  const std::optional<SocketFile> made = file_at(path);
  if (!made) return fail(os_error("stat"));
  UnixAcceptor acceptor(ex);
  std::error_code ec;
  acceptor.assign(asio::local::stream_protocol(), fd, ec);
  if (ec) return fail(ec.message());
  if (aside) ::unlink(aside->c_str());
  return BoundServer{std::move(acceptor), *made};
}

asio::awaitable<void> serve_local(UnixAcceptor acceptor, std::shared_ptr<SessionHost> host) {
  auto ex = co_await asio::this_coro::executor;
  const IpcSettings ipc = host->ipc_settings();
  FailureBackoff backoff(ipc.accept_backoff_initial, ipc.accept_backoff_max);
  bool at_limit = false;  // refusals are logged once per run of them
  for (;;) {
    UnixSocket socket(ex);
    auto [ec] = co_await acceptor.async_accept(socket, asio::experimental::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) throw std::system_error(ec);  // a newer server took over
    if (ec) {
      // Out of descriptors or memory every accept fails until some are freed, while the
      // client waits in the backlog; accepting again at once would only spin on the error.
      // Only a newer server, which aborts this task, ends the loop.
      const FailureBackoff::Pause pause = backoff.failed();
      if (pause.first) VLOG_WARN(kLog, "[local-ipc] accept failed: {}, pausing before the next accept", ec.message());
      co_await async::sleep(pause.wait);
      continue;
    }
    if (backoff.succeeded()) VLOG_INFO(kLog, "[local-ipc] accepting again");
    if (::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC) != 0) {
      VLOG_WARN(kLog, "[local-ipc] connection closed: {}", std::strerror(errno));
      continue;
    }
    const auto uid = peer_uid(socket.native_handle());
    if (!uid || *uid != ::geteuid()) {
      log_early(vorn::log::Level::kWarn, kLog,
                "[local-ipc] refused connection from uid " + (uid ? std::to_string(*uid) : std::string("unknown")));
      continue;  // the socket closes here
    }
    auto slot = ConnectionSlot::take(host, ipc.max_connections);
    if (!slot) {
      if (!at_limit) {
        VLOG_WARN(kLog, "[local-ipc] refused connection: {} connections open, the most served at once",
                  ipc.max_connections);
      }
      at_limit = true;
      continue;
    }
    at_limit = false;
    async::spawn(ex, handle_client(std::move(socket), host, std::move(*slot)), "ipc client");
  }
}

}  // namespace vorn::api
