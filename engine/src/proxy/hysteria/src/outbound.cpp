/*
 * Carries engine sessions through the tunnel client. A TCP session opens a tunnel stream and is
 * relayed in both directions, each direction with its own timeout. A UDP session becomes a
 * datagram association backed by a stream. UDP to port 443 is refused unless the destination is a
 * public DNS service or contains the exempt host. DNS destinations are marked one-shot, so their
 * association ends after the first answer. Both paths report the name of the node that carried the
 * session.
 */
#include "outbound.h"

#include "hysteria_client.h"
#include "stream_udp.h"
#include "tcp_relay.h"
#include "vorn/oslog/log.h"

namespace brimlet::hysteria {

namespace {

constexpr const char* kTarget = "brimlet::hysteria";

// Whether UDP to `dest` may use port 443 through the tunnel.
bool udp_443_allowed(const SocksAddr& dest, const TunnelClientSettings& settings) {
  // For a domain, the exempt host is a substring match and is skipped when empty, since every name
  // would contain an empty string. A domain that is really an IP literal is then checked as an
  // address.
  if (const SocksAddr::Domain* d = dest.domain()) {
    if (!settings.exempt_host.empty() && d->name.find(settings.exempt_host) != std::string::npos) {
      return true;
    }
    if (datagram::is_well_known_dns_domain(d->name, settings.doh_hosts)) return true;
    std::optional<asio::ip::address> ip = parse_ip_literal(d->name);
    return ip && datagram::is_well_known_dns(*ip);
  }
  // Without a domain the destination is a socket address, checked against the well-known DNS
  // servers.
  return datagram::is_well_known_dns(dest.socket_addr()->ip);
}

// DNS answers come once: the association closes after the first one.
bool is_one_shot(const SocksAddr& dest, const TunnelClientSettings& settings) {
  // Every port-53 destination is one-shot whatever its host; on other ports, only a public DNS
  // host or address is.
  if (dest.port() == 53) return true;
  if (const SocksAddr::Domain* d = dest.domain()) {
    if (datagram::is_well_known_dns_domain(d->name, settings.doh_hosts)) return true;
    std::optional<asio::ip::address> ip = parse_ip_literal(d->name);
    return ip && datagram::is_well_known_dns(*ip);
  }
  return datagram::is_well_known_dns(dest.socket_addr()->ip);
}

}  // namespace

// The address list is ignored. The outbound keeps this client alive through shared_from_this, so
// the client must already be owned by a shared_ptr.
std::shared_ptr<OutboundHandler> HysteriaClient::outbound(std::string tag, std::vector<SocketAddr>) {
  return std::make_shared<HysteriaOutbound>(std::move(tag), shared_from_this());
}

asio::awaitable<IoResult<StreamOutcome>> HysteriaOutbound::handle_stream(
    Session session, ProxyStream& inbound, std::shared_ptr<DnsClient>) {
  auto opened = co_await client_->tcp_connect(session.destination);
  if (!opened) co_return vorn::err(IoError::other(std::move(opened).error()));
  const TunnelClientSettings& s = client_->settings();
  // Both per-direction timeouts come from the client's settings; the result holds the bytes
  // relayed up and down.
  auto totals = co_await zero_copy_bidirectional_relay(inbound, opened->send, opened->recv,
                                                       s.tcp_uplink_timeout, s.tcp_downlink_timeout);
  if (!totals) co_return vorn::err(std::move(totals).error());
  co_return StreamOutcome(RelayedStream{opened->node_name, totals->up, totals->down});
}

asio::awaitable<IoResult<DatagramOutcome>> HysteriaOutbound::handle_datagram(
    Session session, std::shared_ptr<DnsClient>) {
  const SocksAddr& dest = session.destination;
  const TunnelClientSettings& s = client_->settings();
  // Checked before any tunnel work, so a refused association opens nothing.
  if (dest.port() == 443 && !udp_443_allowed(dest, s)) {
    VLOG_INFO(kTarget, "[Hysteria] 拒绝 UDP 443: {}", dest);
    co_return vorn::err(IoError(IoErrorKind::kPermissionDenied, "UDP port 443 is not allowed"));
  }
  // Decided from the destination alone, before the connect.
  const bool one_shot = is_one_shot(dest, s);
  auto opened = co_await client_->udp_connect(dest);
  if (!opened) {
    VLOG_INFO(kTarget, "[出站] UDP {} 连接失败: {}", dest, opened.error());
    co_return vorn::err(IoError::other(std::move(opened).error()));
  }
  DatagramOutcome out;
  out.detail = opened->node_name;
  out.datagram = std::make_unique<StreamUdp>(std::move(opened->send), std::move(opened->recv), dest, one_shot);
  co_return out;
}

}  // namespace brimlet::hysteria
