/*
 * Converts between the protocol's socket addresses and Asio UDP endpoints in both directions,
 * keeping the port and, for IPv6, the scope id, and turns IPv4 addresses into their IPv4-mapped
 * IPv6 form.
 */
#include "socket_addr_conv.h"

#include <algorithm>
#include <array>

namespace ferrule::detail {

asio::ip::udp::endpoint to_asio(const proto::SocketAddr& addr) {
  if (addr.is_v4()) {
    asio::ip::address_v4::bytes_type b;
    // Only the first four bytes of ip() hold an IPv4 address.
    std::copy_n(addr.ip().begin(), 4, b.begin());
    return {asio::ip::address_v4(b), addr.port()};
  }
  asio::ip::address_v6::bytes_type b;
  std::copy_n(addr.ip().begin(), 16, b.begin());
  return {asio::ip::address_v6(b, addr.scope_id()), addr.port()};
}

proto::SocketAddr from_asio(const asio::ip::udp::endpoint& ep) {
  const asio::ip::address a = ep.address();
  if (a.is_v4()) return proto::SocketAddr::v4(a.to_v4().to_bytes(), ep.port());
  const asio::ip::address_v6 v6 = a.to_v6();
  return proto::SocketAddr::v6(v6.to_bytes(), ep.port(), static_cast<uint32_t>(v6.scope_id()));
}

proto::SocketAddr to_ipv4_mapped(const proto::SocketAddr& addr) {
  if (!addr.is_v4()) return addr;
  std::array<uint8_t, 16> ip{};
  ip[10] = 0xff;
  ip[11] = 0xff;
  std::copy_n(addr.ip().begin(), 4, ip.begin() + 12);
  return proto::SocketAddr::v6(ip, addr.port());
}

}  // namespace ferrule::detail
