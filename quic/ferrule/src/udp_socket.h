// The runtime adapter's UDP socket and its senders.
//
// The socket's descriptor is shared by the receiving endpoint driver and every sending
// connection driver, which may run on different threads. Each of them waits for readiness
// through a reactor registration of its own (a duplicate of the descriptor), so no two tasks
// ever touch one Asio object; the system calls themselves go through the shared
// `UdpSocketState` on the original descriptor, which is closed when its last user is gone.
#pragma once

#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <memory>
#include <optional>

#include "ferrule/runtime.h"
#include "ferrule/udp/udp_socket_state.h"

namespace ferrule::detail {

// The descriptor and its datapath state; closes the descriptor last.
struct SocketCore {
  SocketCore(int fd, std::shared_ptr<udp::UdpSocketState> state) : fd(fd), state(std::move(state)) {}
  ~SocketCore();
  SocketCore(const SocketCore&) = delete;
  SocketCore& operator=(const SocketCore&) = delete;

  int fd;
  std::shared_ptr<udp::UdpSocketState> state;
};

// One task's wait for the socket to become readable or writable. Made on first use.
class ReadinessWait {
 public:
  ReadinessWait(asio::any_io_executor executor, asio::posix::descriptor_base::wait_type type)
      : executor_(std::move(executor)), type_(type) {}
  ~ReadinessWait();
  ReadinessWait(const ReadinessWait&) = delete;
  ReadinessWait& operator=(const ReadinessWait&) = delete;

  // Registers a duplicate of `fd` with the reactor (once).
  vorn::Result<void, IoError> prepare(int fd);
  // Starts a wait on `fd` unless one is in progress; `waker` is woken when it ends.
  vorn::Result<void, IoError> arm(int fd, const Waker& waker);

 private:
  asio::any_io_executor executor_;
  asio::posix::descriptor_base::wait_type type_;
  std::optional<asio::posix::stream_descriptor> descriptor_;
  // Set while a wait is outstanding; cleared by its completion, on a reactor thread.
  std::shared_ptr<std::atomic<bool>> waiting_ = std::make_shared<std::atomic<bool>>(false);
};

class UdpSocket final : public AsyncUdpSocket {
 public:
  UdpSocket(asio::any_io_executor executor, std::shared_ptr<SocketCore> core)
      : executor_(std::move(executor)), core_(std::move(core)), readable_(executor_,
        asio::posix::descriptor_base::wait_read), backoff_(executor_) {}

  // The receiving side's reactor registration, made when the socket is wrapped so that a
  // failure fails the wrap.
  vorn::Result<void, IoError> register_reactor() { return readable_.prepare(core_->fd); }

  std::unique_ptr<UdpSender> create_sender() override;
  Poll<vorn::Result<size_t, IoError>> poll_recv(const Waker& waker,
                                                std::span<const std::span<uint8_t>> bufs,
                                                std::span<udp::RecvInfo> meta) override;
  vorn::Result<proto::SocketAddr, IoError> local_addr() const override;
  size_t max_receive_segments() const override { return core_->state->gro_segments(); }
  bool may_fragment() const override { return core_->state->may_fragment(); }
  std::string debug_string() const override;

 private:
  asio::any_io_executor executor_;
  std::shared_ptr<SocketCore> core_;
  ReadinessWait readable_;
  // After a receive error that is discarded, polling pauses until this timer fires, so an
  // error that repeats does not keep the driver busy.
  asio::steady_timer backoff_;
  std::optional<Instant> backoff_until_;
};

class UdpSenderHelper final : public UdpSender {
 public:
  UdpSenderHelper(asio::any_io_executor executor, std::shared_ptr<SocketCore> core)
      : core_(std::move(core)), writable_(std::move(executor), asio::posix::descriptor_base::wait_write) {}

  Poll<vorn::Result<size_t, IoError>> poll_send(const udp::UdpTransmit& transmit,
                                                const Waker& waker) override;
  size_t max_transmit_segments() const override { return core_->state->max_gso_segments(); }
  std::string debug_string() const override { return "UdpSender"; }

 private:
  std::shared_ptr<SocketCore> core_;
  ReadinessWait writable_;
};

}  // namespace ferrule::detail
