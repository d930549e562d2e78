// What the endpoint and connection drivers need of the async runtime and of their UDP socket,
// as three small interfaces, and their implementation on the async kit (Asio).
//
// The drivers are written as poll loops: each pass does all the work that is ready without
// waiting, and whatever could not proceed registers the driver's `Waker` with the thing it
// waits for (socket readiness, a timer, another task). The driver then sleeps until the next
// wake. So one driver task waits on one thing only, however many sources can wake it.
//
//   auto rt = std::make_shared<AsyncRuntimeAdapter>(co_await asio::this_coro::executor);
//   auto socket = rt->wrap_udp_socket_with_config(std::move(bound_socket), /*slow=*/false);
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "ferrule/proto/socket_addr.h"
#include "ferrule/proto/time.h"
#include "ferrule/udp/io_error.h"
#include "ferrule/udp/recv_info.h"
#include "ferrule/udp/udp_socket_state.h"
#include "ferrule/udp/udp_transmit.h"
#include "vorn/result.h"

namespace vorn::async {
class Notify;
}

namespace ferrule {

using proto::Instant;
using udp::IoError;

// Wakes one driver task; copies wake the same task. Any thread may call wake(); a wake that
// comes while the task is busy is kept, so the task polls once more.
class Waker {
 public:
  Waker() = default;  // wakes nothing
  explicit Waker(std::shared_ptr<vorn::async::Notify> target) : target_(std::move(target)) {}
  void wake() const;
  bool is_noop() const { return target_ == nullptr; }
  friend bool operator==(const Waker&, const Waker&) = default;

 private:
  std::shared_ptr<vorn::async::Notify> target_;
};

// The outcome of a poll: empty while the operation is pending, in which case the waker it
// was given is woken once polling again is worthwhile.
template <class T>
using Poll = std::optional<T>;

class AsyncTimer {
 public:
  virtual ~AsyncTimer() = default;
  virtual void reset(Instant deadline) = 0;
  // True once the deadline has passed; otherwise `waker` is woken at the deadline.
  virtual bool poll(const Waker& waker) = 0;
};

class UdpSender {
 public:
  virtual ~UdpSender() = default;
  // Sends what the socket takes now and returns how many of the transmit's datagrams that
  // was (all of them unless the socket filled up part way); pending while the socket has no
  // room at all.
  virtual Poll<vorn::Result<size_t, IoError>> poll_send(const udp::UdpTransmit& transmit,
                                                        const Waker& waker) = 0;
  // Most datagrams one transmit may carry.
  virtual size_t max_transmit_segments() const = 0;
  virtual std::string debug_string() const { return "UdpSender"; }
};

class AsyncUdpSocket {
 public:
  virtual ~AsyncUdpSocket() = default;
  // A sender of its own for one user (each connection sends through its own).
  virtual std::unique_ptr<UdpSender> create_sender() = 0;
  // Receives into `bufs`, describing message i in `meta[i]`; the number of messages.
  virtual Poll<vorn::Result<size_t, IoError>> poll_recv(const Waker& waker,
                                                        std::span<const std::span<uint8_t>> bufs,
                                                        std::span<udp::RecvInfo> meta) = 0;
  virtual vorn::Result<proto::SocketAddr, IoError> local_addr() const = 0;
  // Datagrams one receive buffer may hold (several with receive offload).
  virtual size_t max_receive_segments() const = 0;
  // The system may fragment what we send (don't-fragment was refused as unsupported), so
  // path MTU discovery must stay off.
  virtual bool may_fragment() const = 0;
  virtual std::string debug_string() const { return "AsyncUdpSocket"; }
};

class Runtime {
 public:
  virtual ~Runtime() = default;
  virtual std::unique_ptr<AsyncTimer> new_timer(Instant deadline) = 0;
  // Runs `task` detached; `name` tags its failures in the log.
  virtual void spawn(asio::awaitable<void> task, std::string name) = 0;
  // Takes ownership of a bound UDP socket (closed on failure) for the fast datapath.
  vorn::Result<std::unique_ptr<AsyncUdpSocket>, IoError> wrap_udp_socket(
      asio::ip::udp::socket socket) {
    return wrap_udp_socket_with_config(std::move(socket), false);
  }
  // `slow`: one datagram per system call with ECN and source-address control messages;
  // otherwise the batched datapath.
  virtual vorn::Result<std::unique_ptr<AsyncUdpSocket>, IoError> wrap_udp_socket_with_config(
      asio::ip::udp::socket socket, bool slow) = 0;
  virtual Instant now() const = 0;
  virtual std::string debug_string() const = 0;
};

// The runtime of the async kit: the executor the drivers run on (each driver on a strand of
// its own when the runtime has several threads) and the steady clock.
class AsyncRuntimeAdapter final : public Runtime {
 public:
  explicit AsyncRuntimeAdapter(asio::any_io_executor executor, udp::UdpSettings udp = {});

  const asio::any_io_executor& executor() const { return executor_; }

  std::unique_ptr<AsyncTimer> new_timer(Instant deadline) override;
  void spawn(asio::awaitable<void> task, std::string name) override;
  vorn::Result<std::unique_ptr<AsyncUdpSocket>, IoError> wrap_udp_socket_with_config(
      asio::ip::udp::socket socket, bool slow) override;
  Instant now() const override;
  std::string debug_string() const override { return "AsyncRuntimeAdapter"; }

 private:
  asio::any_io_executor executor_;
  udp::UdpSettings udp_;
};

}  // namespace ferrule
