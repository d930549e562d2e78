// A client QUIC endpoint on one UDP socket, with one driver task on the caller's runtime that
// receives datagrams for all its connections.
//
//   auto ex = co_await asio::this_coro::executor;
//   auto ep = Endpoint::client_with_udp_config(ex, SocketAddr::v4({0, 0, 0, 0}, 0), /*slow=*/true);
//   ep->set_default_client_config(client_config);
//   auto connecting = ep->connect(server, "api.example");
//
// `Endpoint` is cheap to copy; every copy is the same endpoint. The driver (and the socket)
// lives on while any copy exists or any of its connections has not yet drained.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include <asio/ip/udp.hpp>

#include "ferrule/connection.h"
#include "ferrule/proto/config.h"
#include "ferrule/proto/connect_error.h"
#include "ferrule/proto/socket_addr.h"
#include "ferrule/runtime.h"
#include "vorn/result.h"

namespace ferrule {

using proto::ClientConfig;
using proto::ConnectError;
using proto::EndpointConfig;

namespace detail {
struct EndpointInner;
}

// Called with every socket the endpoint layer opens, after creation and before bind: where
// the process marks its own traffic (so that the tunnel's QUIC bypasses the tunnel). Its
// error fails the socket.
using SocketHook = std::function<vorn::Result<void, IoError>(int fd)>;

class Endpoint {
 public:
  // Wraps a bound UDP socket (closed on failure) for the slow or the fast datapath and starts
  // the driver on `runtime`.
  static vorn::Result<Endpoint, IoError> new_with_udp_config(EndpointConfig config, asio::ip::udp::socket socket,
                                                             std::shared_ptr<Runtime> runtime, bool slow);
  static vorn::Result<Endpoint, IoError> new_with_abstract_socket(EndpointConfig config,
                                                                  std::unique_ptr<AsyncUdpSocket> socket,
                                                                  std::shared_ptr<Runtime> runtime);
  // Opens a UDP socket bound to `local` (an IPv6 address: dual stack where the system allows),
  // passing it through `hook` first, and makes an endpoint with the default settings on it.
  // The endpoint's driver runs on `executor`; without one this fails with "no async runtime
  // found" and opens no socket.
  static vorn::Result<Endpoint, IoError> client_with_udp_config(const asio::any_io_executor& executor,
                                                                const proto::SocketAddr& local, bool slow,
                                                                const SocketHook& hook = {});

  Endpoint(const Endpoint& other);
  Endpoint& operator=(const Endpoint& other);
  Endpoint(Endpoint&& other) noexcept;
  Endpoint& operator=(Endpoint&& other) noexcept;
  ~Endpoint();

  // Used by every later connect().
  void set_default_client_config(ClientConfig config);
  // Starts a handshake with the default client configuration; await the `Connecting`.
  vorn::Result<Connecting, ConnectError> connect(const proto::SocketAddr& remote, std::string_view server_name);
  vorn::Result<Connecting, ConnectError> connect_with(const ClientConfig& config, const proto::SocketAddr& remote,
                                                      std::string_view server_name);
  // Closes every connection (application close with `error_code` and `reason`) and refuses
  // new ones.
  void close(VarInt error_code, std::span<const uint8_t> reason);
  // Waits until no connection of the endpoint is left.
  asio::awaitable<void> wait_idle() const;

  vorn::Result<proto::SocketAddr, IoError> local_addr() const;
  // Connections not yet drained.
  size_t open_connections() const;

 private:
  explicit Endpoint(std::shared_ptr<detail::EndpointInner> inner);
  void release();

  std::shared_ptr<detail::EndpointInner> inner_;
};

}  // namespace ferrule
