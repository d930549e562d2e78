/*
 * Runs a UDP socket whose descriptor is shared by one receiver and any number of senders. Each
 * receive or send goes straight to the shared UdpSocketState; only when it reports would-block
 * does the caller arm its own ReadinessWait on a duplicate descriptor, and that wait's completion
 * wakes the task to try again. Receive errors that are discarded may pause receiving behind a
 * backoff timer.
 */
#include "udp_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "socket_addr_conv.h"

namespace ferrule::detail {

// Runs once the last socket or sender holding the core has gone, since each holds it by
// shared_ptr.
SocketCore::~SocketCore() { ::close(fd); }

ReadinessWait::~ReadinessWait() {
  // Nothing to release if prepare never ran or its assign failed.
  if (!descriptor_ || !descriptor_->is_open()) return;
  // release() takes the duplicate out of the reactor explicitly: closing it alone would
  // leave it registered, since the original descriptor keeps the socket open.
  ::close(descriptor_->release());
}

vorn::Result<void, IoError> ReadinessWait::prepare(int fd) {
  // Only the first call duplicates and registers the descriptor; later calls reuse it.
  if (descriptor_) return {};
  // The duplicate is the lowest free descriptor number, with close-on-exec set.
  const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return vorn::err(IoError::last_os_error());
  descriptor_.emplace(executor_);
  std::error_code ec;
  descriptor_->assign(dup, ec);
  if (ec) {
    ::close(dup);
    descriptor_.reset();
    return vorn::err(IoError::from_errno(ec.value()));
  }
  return {};
}

vorn::Result<void, IoError> ReadinessWait::arm(int fd, const Waker& waker) {
  // A wait already in progress is left as it is, and the waker passed now is not recorded.
  if (waiting_->load(std::memory_order_acquire)) return {};
  if (auto r = prepare(fd); !r) return r;
  waiting_->store(true, std::memory_order_release);
  // Also an aborted or failed wait wakes the task: it tries the socket again and sees what
  // the system says.
  descriptor_->async_wait(type_, [waker, flag = waiting_](std::error_code) {
    // The flag is cleared before waking, so the woken task can arm a new wait.
    flag->store(false, std::memory_order_release);
    waker.wake();
  });
  return {};
}

std::unique_ptr<UdpSender> UdpSocket::create_sender() {
  return std::make_unique<UdpSenderHelper>(executor_, core_);
}

Poll<vorn::Result<size_t, IoError>> UdpSocket::poll_recv(const Waker& waker,
                                                         std::span<const std::span<uint8_t>> bufs,
                                                         std::span<udp::RecvInfo> meta) {
  if (backoff_until_) {
    // While backing off, polling reports pending without touching the socket; the timer's
    // completion wakes the task.
    if (proto::Clock::now() < *backoff_until_) return std::nullopt;
    backoff_until_.reset();
  }
  for (;;) {
    vorn::Result<size_t, IoError> r = core_->state->recv(bufs, meta);
    if (r) return r;
    if (r.error().is_would_block()) {
      if (auto armed = readable_.arm(core_->fd, waker); !armed) return vorn::err(armed.error());
      return std::nullopt;
    }
    // Errors that recv_error_action classes as kReturn go to the caller; any other error is
    // dropped and the receive is retried, at once when the backoff is zero.
    if (udp::recv_error_action(r.error()) == udp::RecvErrorAction::kReturn) return r;
    const auto pause = core_->state->recv_error_backoff();
    if (pause.count() > 0) {
      backoff_until_ = proto::Clock::now() + pause;
      backoff_.expires_at(*backoff_until_);
      backoff_.async_wait([waker](std::error_code ec) {
        // An aborted wait does not wake the task.
        if (!ec) waker.wake();
      });
      return std::nullopt;
    }
  }
}

vorn::Result<proto::SocketAddr, IoError> UdpSocket::local_addr() const {
  asio::ip::udp::endpoint ep;
  // capacity() is the size of the endpoint's address storage, large enough for IPv6; resize then
  // records the length the kernel filled in.
  socklen_t len = static_cast<socklen_t>(ep.capacity());
  if (::getsockname(core_->fd, ep.data(), &len) != 0) return vorn::err(IoError::last_os_error());
  ep.resize(len);
  return from_asio(ep);
}

std::string UdpSocket::debug_string() const {
  return "UdpSocket { io: " + std::to_string(core_->fd) + ", inner: " + core_->state->debug_string() +
         " }";
}

Poll<vorn::Result<size_t, IoError>> UdpSenderHelper::poll_send(const udp::UdpTransmit& transmit,
                                                               const Waker& waker) {
  vorn::Result<size_t, IoError> r = core_->state->send(transmit);
  if (r || !r.error().is_would_block()) return r;
  // A no-op waker could never be woken, so no wait is armed and the caller just gets pending.
  if (waker.is_noop()) return std::nullopt;
  if (auto armed = writable_.arm(core_->fd, waker); !armed) return vorn::err(armed.error());
  return std::nullopt;
}

}  // namespace ferrule::detail
