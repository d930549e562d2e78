// What the engine's runtime start needs of the tunnel protocol client, and how it gets one:
// for a "hysteria" outbound it asks the installed factory for a client, takes the tunnel
// outbound handler from it and, once every service runs, starts the client's three tasks.
//
//   hysteria::set_tunnel_client_factory([](const TunnelSettings& s, const asio::ip::address& ip,
//                                          const asio::any_io_executor& ex) {
//     return make_hysteria_client(s, ip, ex);      // the client's own construction
//   });
//
// No factory is installed by default: a start then builds the "hysteria" outbound as a
// handler that refuses every session ("隧道客户端不可用"), starts no client task, and does not
// wait for a first tunnel connection (see runtime.h).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "brimlet/config/config.h"
#include "brimlet/outbound.h"
#include "brimlet/session.h"
#include "vorn/result.h"

namespace brimlet::hysteria {

class TunnelClient {
 public:
  virtual ~TunnelClient() = default;

  // The tunnel outbound (kind kTunnel) under `tag`, carried to `servers`.
  virtual std::shared_ptr<OutboundHandler> outbound(std::string tag,
                                                    std::vector<SocketAddr> servers) = 0;

  // The three independent tasks, started in this order on the engine's runtime. `connect`
  // is the connection loop: after its first successful connection it takes the sender of
  // FIRST_CONNECTED_TX (runtime.h) and fires it; dropping it unfired also ends the start's
  // wait.
  virtual asio::awaitable<void> activate() = 0;          // API link and node list
  virtual asio::awaitable<void> run_fastest_mode() = 0;  // fastest-mode task
  virtual asio::awaitable<void> connect() = 0;           // connection pool and reconnects

  // The engine stops: end every task of the client and close its connections (the peers see
  // an application close). Called once, on the engine's runtime, before it winds down.
  virtual asio::awaitable<void> shutdown() { co_return; }
};

// Builds the client from the outbound's settings and the node's parsed address, on the
// runtime of `ex`; an error fails the start with its text.
using TunnelClientFactory = std::function<vorn::Result<std::shared_ptr<TunnelClient>, std::string>(
    const TunnelSettings& settings, const asio::ip::address& server,
    const asio::any_io_executor& ex)>;

// Installs the factory for the rest of the process (an empty one: none).
void set_tunnel_client_factory(TunnelClientFactory factory);
TunnelClientFactory tunnel_client_factory();

// The "hysteria" outbound of a start without a tunnel client: every stream and datagram
// session fails with "隧道客户端不可用".
class UnavailableTunnelOutbound final : public TunnelOutbound {
 public:
  using TunnelOutbound::TunnelOutbound;
  asio::awaitable<IoResult<StreamOutcome>> handle_stream(Session session, ProxyStream& inbound,
                                                         std::shared_ptr<DnsClient> dns) override;
  asio::awaitable<IoResult<DatagramOutcome>> handle_datagram(
      Session session, std::shared_ptr<DnsClient> dns) override;
};

}  // namespace brimlet::hysteria
