/*
 * Converts socket addresses between the engine's Asio form and the QUIC transport's byte form,
 * keeping the port and, for IPv6, the scope id. from_quic also turns IPv4-mapped IPv6 peers back
 * into plain IPv4, so they compare equal to the addresses in the node list.
 */
#include "address_conv.h"

namespace brimlet::hysteria {

ferrule::proto::SocketAddr to_quic(const SocketAddr& a) {
  if (a.ip.is_v4()) return ferrule::proto::SocketAddr::v4(a.ip.to_v4().to_bytes(), a.port);
  const asio::ip::address_v6 v6 = a.ip.to_v6();
  // On the QUIC side the scope id is carried as 32 bits.
  return ferrule::proto::SocketAddr::v6(v6.to_bytes(), a.port, static_cast<std::uint32_t>(v6.scope_id()));
}

SocketAddr from_quic(const ferrule::proto::SocketAddr& a) {
  if (a.is_v4()) {
    asio::ip::address_v4::bytes_type b{};
    std::copy(a.ip().begin(), a.ip().end(), b.begin());
    return SocketAddr(asio::ip::address_v4(b), a.port());
  }
  asio::ip::address_v6::bytes_type b{};
  std::copy(a.ip().begin(), a.ip().end(), b.begin());
  asio::ip::address_v6 v6(b, a.scope_id());
  // A dual-stack socket reports IPv4 peers as mapped addresses; the node list knows them as
  // plain IPv4.
  if (v6.is_v4_mapped()) return SocketAddr(asio::ip::make_address_v4(asio::ip::v4_mapped, v6), a.port());
  return SocketAddr(v6, a.port());
}

// Only the family comes from `a`. The address and the port are both left at zero.
ferrule::proto::SocketAddr unspecified_like(const SocketAddr& a) {
  if (a.ip.is_v4()) return ferrule::proto::SocketAddr::v4({0, 0, 0, 0}, 0);
  return ferrule::proto::SocketAddr::v6({}, 0);
}

}  // namespace brimlet::hysteria
