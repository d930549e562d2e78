#include "ferrule/runtime.h"

#include <asio/steady_timer.hpp>
#include <unistd.h>

#include "udp_socket.h"
#include "vorn/async/notify.h"
#include "vorn/async/task.h"

namespace ferrule {

void Waker::wake() const {
  if (target_) target_->notify_one();
}

namespace {

class Timer final : public AsyncTimer {
 public:
  Timer(const asio::any_io_executor& ex, Instant deadline) : timer_(ex), deadline_(deadline) {}

  // A connection's deadline moves on nearly every ACK, mostly later (the probe timeout). Each
  // re-arm costs a cancel and a timerfd_settime, so a wait that is due earlier than the new
  // deadline stays: it wakes the task early, and poll() then arms the real deadline.
  void reset(Instant deadline) override {
    if (deadline == deadline_) return;
    deadline_ = deadline;
    if (armed_ && deadline_ < armed_at_) {
      // Cancels the outstanding wait; poll() starts one for the new deadline.
      timer_.expires_at(deadline_);
      armed_ = false;
    }
  }

  bool poll(const Waker& waker) override {
    const Instant now = proto::Clock::now();
    if (now >= deadline_) return true;
    // A wait that came due before the deadline (it was kept when the deadline moved later)
    // is spent: arm the deadline itself.
    if (!armed_ || now >= armed_at_) {
      timer_.expires_at(deadline_);
      timer_.async_wait([waker](std::error_code ec) {
        if (!ec) waker.wake();
      });
      armed_ = true;
      armed_at_ = deadline_;
    }
    return false;
  }

 private:
  asio::steady_timer timer_;
  Instant deadline_;
  Instant armed_at_{};  // when the outstanding wait fires
  bool armed_ = false;  // a wait for armed_at_ is outstanding (or has fired)
};

}  // namespace

AsyncRuntimeAdapter::AsyncRuntimeAdapter(asio::any_io_executor executor, udp::UdpSettings udp)
    : executor_(std::move(executor)), udp_(udp) {}

std::unique_ptr<AsyncTimer> AsyncRuntimeAdapter::new_timer(Instant deadline) {
  return std::make_unique<Timer>(executor_, deadline);
}

void AsyncRuntimeAdapter::spawn(asio::awaitable<void> task, std::string name) {
  vorn::async::spawn(executor_, std::move(task), std::move(name));
}

vorn::Result<std::unique_ptr<AsyncUdpSocket>, IoError> AsyncRuntimeAdapter::wrap_udp_socket_with_config(
    asio::ip::udp::socket socket, bool slow) {
  if (!socket.is_open()) return vorn::err(IoError::from_errno(EBADF));
  std::error_code ec;
  const int fd = socket.release(ec);
  if (ec) return vorn::err(IoError::from_errno(ec.value()));
  auto state = udp::UdpSocketState::create(
      fd, slow ? udp::AppleDatapath::Slow : udp::AppleDatapath::Fast, udp_);
  if (!state) {
    ::close(fd);
    return vorn::err(state.error());
  }
  auto core = std::make_shared<detail::SocketCore>(fd, std::move(*state));
  auto wrapped = std::make_unique<detail::UdpSocket>(executor_, std::move(core));
  if (auto r = wrapped->register_reactor(); !r) return vorn::err(r.error());
  return std::unique_ptr<AsyncUdpSocket>(std::move(wrapped));
}

Instant AsyncRuntimeAdapter::now() const { return proto::Clock::now(); }

}  // namespace ferrule
