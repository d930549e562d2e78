/*
 * Relays one QUIC stream to a target: TcpRelay pipes bytes both ways over TCP, and UdpBridge
 * carries datagrams framed with a two-byte big-endian length. Both watch their socket on the
 * connection's loop and report totals through RelayCounters. TcpRelay returns stream credit only
 * as the target accepts bytes and stops reading the target while too much is unacknowledged. A
 * socket failure resets the stream with kNodeResetTargetFailed.
 */
#include "tunnel_relays.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vorn/peers/node_server.h"

namespace vorn::peers {
namespace {

constexpr size_t kReadChunk = 65536;
// Stop reading the target while this much sits unacknowledged on the QUIC stream.
constexpr std::uint64_t kMaxInFlight = 1 << 20;

// Picks the sockaddr length from the family; any family other than IPv4 is treated as IPv6.
socklen_t addr_len(const sockaddr_storage& ss) {
  return ss.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

}  // namespace

TcpRelay::TcpRelay(QuicConnection& conn, std::int64_t stream, const sockaddr_storage& target,
                   RelayCounters counters)
    : conn_(conn), stream_(stream), counters_(std::move(counters)) {
  fd_ = ::socket(target.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  // A nonblocking connect normally returns EINPROGRESS; completion then shows up as writability
  // and is checked in on_ready.
  if (fd_ < 0 || (::connect(fd_, reinterpret_cast<const sockaddr*>(&target), addr_len(target)) != 0 &&
                  errno != EINPROGRESS)) {
    fail();
    return;
  }
  update_watch();
}

TcpRelay::~TcpRelay() {
  if (fd_ >= 0) {
    conn_.loop().unwatch(fd_);
    ::close(fd_);
  }
}

void TcpRelay::fail() {
  if (fd_ >= 0) {
    conn_.loop().unwatch(fd_);
    ::close(fd_);
    fd_ = -1;
  }
  conn_.reset(stream_, kNodeResetTargetFailed);
}

void TcpRelay::update_watch() {
  if (fd_ < 0) return;
  // Reads only after connecting, before target EOF and while not paused; writability is wanted to
  // finish connecting or to drain client bytes.
  bool want_read = connected_ && !target_eof_ && !paused_;
  bool want_write = !connected_ || !to_target_.empty();
  if (!want_read && !want_write) {
    conn_.loop().unwatch(fd_);
    return;
  }
  conn_.loop().watch(fd_, want_read, want_write, [this](short ev) { on_ready(ev); });
}

void TcpRelay::from_client(std::span<const std::uint8_t> data, bool fin) {
  to_target_.append(reinterpret_cast<const char*>(data.data()), data.size());
  client_fin_ = client_fin_ || fin;
  // Before the connection completes the bytes wait in to_target_ until on_ready runs.
  if (connected_) on_ready(POLLOUT);
}

void TcpRelay::resume() {
  // Half the limit gives hysteresis: with kMaxInFlight at 1 MiB, reading restarts once fewer than
  // 512 KiB are unacknowledged.
  if (paused_ && conn_.unacked(stream_) < kMaxInFlight / 2) {
    paused_ = false;
    update_watch();
  }
}

void TcpRelay::on_ready(short revents) {
  if (fd_ < 0) return;
  if (!connected_) {
    int so_error = 0;
    socklen_t len = sizeof so_error;
    // SO_ERROR reports the outcome of the pending connect.
    getsockopt(fd_, SOL_SOCKET, SO_ERROR, &so_error, &len);
    if (so_error != 0) {
      fail();
      return;
    }
    connected_ = true;
    counters_.update(up_, down_, 0, 0, true);
  }
  if (revents & (POLLOUT | POLLERR | POLLHUP)) {
    while (!to_target_.empty()) {
      ssize_t n = ::send(fd_, to_target_.data(), to_target_.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        fail();
        return;
      }
      to_target_.erase(0, static_cast<size_t>(n));
      up_ += static_cast<std::uint64_t>(n);
      // Credit goes back only for bytes the target took: the client feels the target's pace.
      conn_.consume(stream_, static_cast<size_t>(n));
    }
    if (to_target_.empty() && client_fin_ && !shut_wr_) {
      ::shutdown(fd_, SHUT_WR);
      shut_wr_ = true;
    }
  }
  if (revents & (POLLIN | POLLHUP | POLLERR)) {
    std::uint8_t buf[kReadChunk];
    while (!target_eof_ && !paused_) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        fail();
        return;
      }
      if (n == 0) {
        target_eof_ = true;
        // An empty write with fin forwards the target's EOF as the stream's FIN.
        conn_.write(stream_, std::span<const std::uint8_t>{}, true);
        break;
      }
      down_ += static_cast<std::uint64_t>(n);
      conn_.write(stream_, std::span(buf, static_cast<size_t>(n)));
      // Pausing ends this read loop, and update_watch then drops read interest until resume.
      if (conn_.unacked(stream_) >= kMaxInFlight) paused_ = true;
    }
  }
  counters_.update(up_, down_, 0, 0, true);
  update_watch();
}

UdpBridge::UdpBridge(QuicConnection& conn, std::int64_t stream, const sockaddr_storage& target,
                     RelayCounters counters)
    : conn_(conn), stream_(stream), counters_(std::move(counters)) {
  fd_ = ::socket(target.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<const sockaddr*>(&target), addr_len(target)) != 0) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    conn_.reset(stream_, kNodeResetTargetFailed);
    return;
  }
  counters_.update(0, 0, 0, 0, true);
  conn_.loop().watch(fd_, true, false, [this](short) { on_readable(); });
}

UdpBridge::~UdpBridge() {
  if (fd_ >= 0) {
    conn_.loop().unwatch(fd_);
    ::close(fd_);
  }
}

void UdpBridge::report() { counters_.update(up_, down_, dgrams_up_, dgrams_down_, true); }

void UdpBridge::from_client(std::span<const std::uint8_t> data, bool fin) {
  // Credit goes back at once, whether or not the bytes complete a datagram.
  conn_.consume(stream_, data.size());
  if (fd_ < 0 || done_) return;
  pending_.append(reinterpret_cast<const char*>(data.data()), data.size());
  size_t pos = 0;
  while (pending_.size() - pos >= 2) {
    // Each frame is a two-byte big-endian length then that many bytes; for example bytes 0x00 0x05
    // announce a 5-byte datagram. An incomplete frame stays in pending_ for the next call.
    size_t len = (static_cast<std::uint8_t>(pending_[pos]) << 8) | static_cast<std::uint8_t>(pending_[pos + 1]);
    if (pending_.size() - pos - 2 < len) break;
    ::send(fd_, pending_.data() + pos + 2, len, 0);
    up_ += len;
    ++dgrams_up_;
    pos += 2 + len;
  }
  pending_.erase(0, pos);
  if (fin) {
    // The client is done with the association: end ours too.
    done_ = true;
    conn_.write(stream_, std::span<const std::uint8_t>{}, true);
    conn_.loop().unwatch(fd_);
  }
  report();
}

void UdpBridge::on_readable() {
  std::uint8_t buf[2 + 65535];
  for (;;) {
    ssize_t n = ::recv(fd_, buf + 2, sizeof buf - 2, 0);
    // Any error, including EAGAIN once the socket is drained, ends the loop.
    if (n < 0) break;
    // n is at most 65535, so it fits the two-byte length prefix.
    buf[0] = static_cast<std::uint8_t>(n >> 8);
    buf[1] = static_cast<std::uint8_t>(n & 0xff);
    conn_.write(stream_, std::span(buf, static_cast<size_t>(n) + 2));
    down_ += static_cast<std::uint64_t>(n);
    ++dgrams_down_;
  }
  report();
}

}  // namespace vorn::peers
