/*
 * A mutex-guarded global holds the factory for tunnel clients. UnavailableTunnelOutbound answers
 * every stream and datagram with the same error.
 */
#include "brimlet/proxy/hysteria/tunnel_client.h"

#include <mutex>

namespace brimlet::hysteria {

namespace {

std::mutex g_mutex;
TunnelClientFactory g_factory;

IoError unavailable() { return IoError::other("隧道客户端不可用"); }

}  // namespace

void set_tunnel_client_factory(TunnelClientFactory factory) {
  std::lock_guard lock(g_mutex);
  g_factory = std::move(factory);
}

// Returns a copy taken under the lock, so callers invoke the factory without holding the mutex.
TunnelClientFactory tunnel_client_factory() {
  std::lock_guard lock(g_mutex);
  return g_factory;
}

asio::awaitable<IoResult<StreamOutcome>> UnavailableTunnelOutbound::handle_stream(
    Session, ProxyStream&, std::shared_ptr<DnsClient>) {
  co_return vorn::err(unavailable());
}

asio::awaitable<IoResult<DatagramOutcome>> UnavailableTunnelOutbound::handle_datagram(
    Session, std::shared_ptr<DnsClient>) {
  co_return vorn::err(unavailable());
}

}  // namespace brimlet::hysteria
