/*
 * Builds the Session for a TCP connection accepted by the network stack and hands the connection
 * on to dispatch. The destination is the address the application dialled, except when that is a
 * fake IP: then it becomes the paired domain on the same port. An unpaired fake IP is rejected,
 * except on port 443.
 */
#include "brimlet/proxy/tun.h"
#include "vorn/oslog/log.h"

namespace brimlet::tun {

namespace {
constexpr const char* kLog = "tun";
}

asio::awaitable<void> handle_inbound_stream(netstack::TcpStreamPtr conn, std::string tag,
                                            StreamDispatch dispatch,
                                            std::shared_ptr<FakeDns> fake_dns) {
  Session session;
  session.network = Network::kTcp;
  session.source = SocketAddr(conn->remote_endpoint());
  session.local_addr = SocketAddr(conn->local_endpoint());
  // The local endpoint is the address the application dialled; it stands as destination unless
  // FakeDns replaces it.
  session.destination = SocksAddr(conn->local_endpoint());
  session.inbound_tag = std::move(tag);

  const asio::ip::address dialled = conn->local_endpoint().address();
  const std::uint16_t port = conn->local_endpoint().port();
  if (fake_dns->is_fake_ip(dialled)) {
    if (auto domain = fake_dns->query_domain(dialled)) {
      VLOG_INFO(kLog, "[TUN:TCP] FakeDNS {} -> {}", dialled, *domain);
      session.destination = SocksAddr::domain(std::move(*domain), port);
    } else if (port != 443) {
      // On 443 the dispatcher's TLS sniffing may still find the server name.
      VLOG_DEBUG(kLog, "No paired domain found for this fake IP: {}, connection is rejected.",
                 dialled);
      co_return;  // dropping the connection closes it
    }
  }
  co_await dispatch(std::move(conn), std::move(session));
}

}  // namespace brimlet::tun
