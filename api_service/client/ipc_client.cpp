/*
 * Implements the blocking client for the local socket. connect opens a Unix stream socket. send
 * encodes a message into a frame within the local frame limit and writes all of it. receive_body
 * polls the socket and feeds a FrameReader until that reader yields one whole body or the deadline
 * passes, and receive decodes that body. request and next_push build on receive and sort frames by
 * request id: a frame with an empty id is a push, and request sets pushes aside in pushes_. start
 * is a LOCAL_START request followed by a check of the reply's error text.
 */
#include "vorn/api/ipc_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vorn/wire/codec.h"

namespace vorn::api {

namespace {

// Reads errno, so it has to run right after the call that failed.
std::string os_error(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

Result<IpcClient, std::string> IpcClient::connect(const std::string& socket_path) {
  sockaddr_un addr{};
  // The path needs room for a terminating zero; addr is zeroed, so the copied path ends in one.
  if (socket_path.size() >= sizeof addr.sun_path) return err(std::string("socket path too long"));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return err(os_error("socket"));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // The text is built before close, which may overwrite errno.
    std::string why = os_error("connect");
    ::close(fd);
    return err(std::move(why));
  }
  return IpcClient(fd);
}

// other.fd_ becomes -1 so that the moved-from object's destructor does not close the socket.
IpcClient::IpcClient(IpcClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      reader_(std::move(other.reader_)),
      pushes_(std::move(other.pushes_)),
      last_id_(other.last_id_) {}

IpcClient::~IpcClient() {
  if (fd_ >= 0) ::close(fd_);
}

// Loops over partial sends. MSG_NOSIGNAL turns a closed peer into an error return instead of a
// SIGPIPE. EINTR is retried.
Result<void, std::string> IpcClient::send_raw(std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(os_error("send"));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

void IpcClient::close_sending() { ::shutdown(fd_, SHUT_WR); }

Result<void, std::string> IpcClient::send(const PbMessage& message) {
  auto frame = wire::encode_frame(message, wire::kLocalFrameLimit);
  if (!frame) return err(frame.error().message());
  return send_raw(*frame);
}

// Bodies already buffered in reader_ are returned before the socket is touched, so a zero timeout
// can still yield a frame. The deadline is fixed on entry, so all polls share one budget: with 100
// ms and a partial frame arriving after 40 ms, the next poll gets 60 ms.
Result<wire::Bytes, std::string> IpcClient::receive_body(ms timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::uint8_t buf[65536];
  for (;;) {
    auto body = reader_.next();
    if (!body) return err(body.error().message());
    if (*body) return std::move(**body);
    const auto left = std::chrono::duration_cast<ms>(deadline - std::chrono::steady_clock::now());
    // Time left is truncated to whole milliseconds; at zero the call gives up before polling.
    if (left.count() <= 0) return err(std::string("timeout"));
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return err(os_error("poll"));
    // A poll timeout or EINTR loops back to recompute the time left and check the deadline.
    if (ready <= 0) continue;
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // End of stream and a reset both count as the service closing the connection.
    if (n == 0) return err(std::string("closed"));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno == ECONNRESET) return err(std::string("closed"));
      return err(os_error("recv"));
    }
    reader_.feed(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)));
  }
}

Result<PbMessage, std::string> IpcClient::receive(ms timeout) {
  auto body = receive_body(timeout);
  if (!body) return err(std::move(body).error());
  // The UI's reading: unknown fields are kept.
  auto message = wire::decode_envelope(*body, wire::DecodeMode::keep_unknown);
  if (!message) return err(message.error().message());
  return std::move(*message);
}

// An id is assigned only when the request has none. One deadline spans every frame read, and the
// clamp to zero lets an overdue call check buffered frames once before it returns "timeout".
Result<PbMessage, std::string> IpcClient::request(PbMessage request, ms timeout) {
  if (request.request_id().empty()) request.set_request_id(next_id());
  if (auto sent = send(request); !sent) return err(std::move(sent).error());
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<ms>(deadline - std::chrono::steady_clock::now());
    auto got = receive(std::max(left, ms(0)));
    if (!got) return got;
    if (got->request_id() == request.request_id()) return got;
    // A frame with some other non-empty id is dropped.
    if (got->request_id().empty()) pushes_.push_back(std::move(*got));
  }
}

// Kept pushes come out first, in arrival order. Replies read while waiting are dropped.
Result<PbMessage, std::string> IpcClient::next_push(ms timeout) {
  if (!pushes_.empty()) {
    PbMessage m = std::move(pushes_.front());
    pushes_.pop_front();
    return m;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<ms>(deadline - std::chrono::steady_clock::now());
    auto got = receive(std::max(left, ms(0)));
    if (!got || got->request_id().empty()) return got;
  }
}

Result<void, std::string> IpcClient::start(const LocalStartRequest& start, ms timeout) {
  PbMessage m;
  m.set_type(LOCAL_START);
  *m.mutable_local_start_request() = start;
  auto reply = request(std::move(m), timeout);
  if (!reply) return err(std::move(reply).error());
  // A reply that carries error text becomes a failure with that text.
  if (!reply->error().empty()) return err(reply->error());
  return {};
}

}  // namespace vorn::api
