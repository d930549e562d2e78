/*
 * Enforces one running instance per user in the runtime directory. A launch first tries a
 * non-blocking flock on instance.lock. When that lock is held, it sends "activate\n" to the
 * holder's activate.sock and waits for "ok\n", and it alternates these two steps until one
 * succeeds or the deadline passes. The holder's ActivationServer binds that socket after removing
 * a stale one, accepts only peers with the same uid, and calls on_activate for each well-formed
 * request.
 */
#include "vorn/host/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <QLocalServer>
#include <QLocalSocket>

#include "vorn/channels/app_entry.h"
#include "vorn/format.h"
#include "vorn/unique_fd.h"

namespace vorn::host {
namespace {

// Both file names are joined to the same directory, so the lock and the socket always live side by
// side.
constexpr const char* kLockFile = "instance.lock";
constexpr const char* kSocketFile = "activate.sock";
// Both messages are sent and compared without their terminating NUL, which is why each use takes
// sizeof - 1.
constexpr char kRequest[] = "activate\n";
constexpr char kAnswer[] = "ok\n";
// A peer that sends 64 bytes without a newline is dropped, so a request can never grow beyond
// this.
constexpr qint64 kMaxRequest = 64;

using Clock = std::chrono::steady_clock;

// A call on `path` failed with errno: "<what> <path>: <system's words>".
StartupFailure failed(const char* what, const std::filesystem::path& path) {
  // errno is saved first, because building the message calls functions that may overwrite it.
  const int e = errno;
  return StartupFailure::system(channels::kStartupFailureSingleInstance, path, e,
                                vorn::format("{} {}: {}", what, path.string(), std::strerror(e)));
}

Result<sockaddr_un, StartupFailure> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& p = path.native();
  // sun_path must also hold the terminating NUL, so the length must be strictly smaller: with
  // Linux's 108-byte sun_path, a 107-byte path fits.
  if (p.size() >= sizeof(address.sun_path)) {
    return err(StartupFailure::system(channels::kStartupFailureSingleInstance, path, ENAMETOOLONG,
                                      vorn::format("socket path too long: {}", p)));
  }
  std::memcpy(address.sun_path, p.c_str(), p.size() + 1);
  return address;
}

// One attempt to reach the first instance and have it answer before `deadline`.
bool ask_to_activate(const sockaddr_un& address, Clock::time_point deadline) {
  // Every failure returns false instead of an error, so the caller retries until its deadline,
  // covering a holder that is not yet listening or has just died.
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return false;
  }
  // MSG_NOSIGNAL turns a peer that has already closed into a failed send rather than a SIGPIPE
  // that would kill this launch.
  if (send(fd.get(), kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) != sizeof kRequest - 1) {
    return false;
  }
  std::string answer;
  while (answer.size() < sizeof kAnswer - 1) {
    // The wait left is recomputed on each pass, so reads made in several pieces all stay within
    // the one overall deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd.get(), POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    // A signal interrupting poll is retried rather than treated as a failure.
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buffer[8];
    const ssize_t n = recv(fd.get(), buffer, sizeof buffer, 0);
    // A return of 0 means the holder closed the connection before answering in full.
    if (n <= 0) return false;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  // recv may return up to 8 bytes at once, so any extra bytes after "ok\n" make the comparison
  // fail.
  return answer == kAnswer;
}

uid_t peer_uid(qintptr fd) {
  ucred cred{};
  socklen_t size = sizeof cred;
  if (getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) {
    // Returning (uid_t)-1 on failure makes the uid comparison reject the peer.
    return static_cast<uid_t>(-1);
  }
  return cred.uid;
}

}  // namespace

Result<std::optional<InstanceLock>, StartupFailure> InstanceLock::try_acquire(
    const std::filesystem::path& dir) {
  const auto path = dir / kLockFile;
  // O_NOFOLLOW makes a symlink planted at the lock path fail the open instead of locking the file
  // it points to.
  UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return err(failed("cannot open", path));
  if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    // A lock held elsewhere is a normal outcome: it yields success with an empty optional, not a
    // failure.
    if (errno == EWOULDBLOCK) return std::optional<InstanceLock>();
    return err(failed("cannot lock", path));
  }
  return std::optional<InstanceLock>(InstanceLock(std::move(fd)));
}

Result<InstanceClaim, StartupFailure> claim_single_instance(const std::filesystem::path& dir,
                                                         const SingleInstanceSettings& settings) {
  auto address = socket_address(dir / kSocketFile);
  if (!address) return err(std::move(address).error());
  // The deadline is fixed once and shared by every round, including each round's wait for an
  // answer.
  const auto deadline = Clock::now() + settings.claim_timeout;
  // Either side of the race may change while we look: the holder may not listen yet, or may
  // die between our failed lock and our connect. So take turns until one of them succeeds.
  while (true) {
    auto lock = InstanceLock::try_acquire(dir);
    if (!lock) return err(std::move(lock).error());
    if (*lock) return InstanceClaim(std::move(**lock));
    if (ask_to_activate(*address, deadline)) return InstanceClaim(OtherInstanceActivated{});
    // With the defaults of 10 s and 50 ms, there are at most about 200 rounds before the launch
    // gives up.
    if (Clock::now() >= deadline) {
      return err(StartupFailure::other(channels::kStartupFailureSilentInstance,
                                       "another instance holds the lock but does not answer"));
    }
    std::this_thread::sleep_for(settings.retry_interval);
  }
}

ActivationServer::ActivationServer(std::filesystem::path path, std::function<void()> on_activate)
    : path_(std::move(path)),
      on_activate_(std::move(on_activate)),
      server_(std::make_unique<QLocalServer>()) {}

Result<std::unique_ptr<ActivationServer>, StartupFailure> ActivationServer::listen(
    const std::filesystem::path& dir, std::function<void()> on_activate) {
  const auto path = dir / kSocketFile;
  auto address = socket_address(path);
  if (!address) return err(std::move(address).error());
  // The socket is made non-blocking because QLocalServer takes over this descriptor and drives it
  // from the event loop.
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return err(failed("cannot create socket for", path));
  // The lock holder alone reaches this point, so a socket left here belongs to a holder that
  // died. Only a socket is replaced: anything else at the path is someone's, and stays.
  struct stat there {};
  if (lstat(path.c_str(), &there) == 0) {
    if (!S_ISSOCK(there.st_mode)) {
      return err(StartupFailure::not_a_socket(channels::kStartupFailureSingleInstance, path, there.st_mode));
    }
    // The stale socket must be removed first, since bind fails on a path that already exists.
    unlink(path.c_str());
  }
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    return err(failed("cannot bind", path));
  }
  // Mode 0600 keeps other users from connecting, and accept_pending checks each peer's uid as
  // well.
  if (chmod(path.c_str(), 0600) != 0 || ::listen(fd.get(), 16) != 0) {
    auto failure = failed("cannot listen on", path);
    // The socket file bound just above is removed, so a failed start leaves nothing behind.
    unlink(path.c_str());
    return err(std::move(failure));
  }
  std::unique_ptr<ActivationServer> server(new ActivationServer(path, std::move(on_activate)));
  if (!server->server_->listen(fd.get())) {
    unlink(path.c_str());
    return err(StartupFailure::other(channels::kStartupFailureSingleInstance,
                                     vorn::format("cannot listen on {}: {}", path.string(),
                                                  server->server_->errorString().toStdString())));
  }
  // The descriptor is released only after QLocalServer has adopted it; on every earlier failure,
  // UniqueFd closes it.
  fd.release();
  // Using server_ as the context object ends this connection when server_ is destroyed, so the
  // captured pointer is never used afterwards.
  QObject::connect(server->server_.get(), &QLocalServer::newConnection, server->server_.get(),
                   [s = server.get()] { s->accept_pending(); });
  return server;
}

ActivationServer::~ActivationServer() {
  server_->close();
  // Only the lock holder creates the socket, so removing it here cannot take away another
  // instance's socket.
  unlink(path_.c_str());
}

void ActivationServer::accept_pending() {
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    // Each socket, including the ones aborted just below, deletes itself once disconnected.
    QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    if (peer_uid(socket->socketDescriptor()) != getuid()) {
      socket->abort();
      continue;
    }
    QObject::connect(socket, &QLocalSocket::readyRead, socket, [this, socket] {
      // peek leaves a partial request buffered, so each readyRead looks at the request from its
      // start until a newline arrives.
      const QByteArray request = socket->peek(kMaxRequest);
      if (!request.contains('\n')) {
        if (request.size() >= kMaxRequest) socket->abort();
        return;
      }
      socket->readAll();
      // A first line other than "activate\n" gets no answer, and the asking launch then retries
      // until its deadline.
      if (request.startsWith(kRequest)) {
        socket->write(kAnswer, sizeof kAnswer - 1);
        socket->flush();
        // The answer is flushed before on_activate runs, so the waiting launch is released without
        // waiting for the window to come forward.
        on_activate_();
      }
      socket->disconnectFromServer();
    });
  }
}

}  // namespace vorn::host
