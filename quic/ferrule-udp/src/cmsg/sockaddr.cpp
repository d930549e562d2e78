/*
 * Converts socket addresses both ways between the protocol's SocketAddr and sockaddr_in or
 * sockaddr_in6, and handles IPv4-mapped IPv6 addresses. encode picks the family from the socket as
 * well as the address, so an IPv6 socket gets every destination as sockaddr_in6. decode keeps
 * whatever family the kernel reported, so mapped senders stay IPv6 and is_v4_mapped tells them
 * apart.
 */
#include "cmsg/sockaddr.h"

#include <netinet/in.h>

#include <cstring>

#include "vorn/format.h"

namespace ferrule::udp {

RawSockaddr encode_socket_addr(const proto::SocketAddr& addr, bool socket_is_v6) {
  RawSockaddr raw;
  // Only an IPv4 address on an IPv4 socket uses sockaddr_in; both other cases fall through to
  // sockaddr_in6.
  if (addr.is_v4() && !socket_is_v6) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&raw.storage);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(addr.port());
    std::memcpy(&sin->sin_addr, addr.ip().data(), 4);
    raw.len = sizeof(sockaddr_in);
    return raw;
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&raw.storage);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(addr.port());
  if (addr.is_v4()) {
    sin6->sin6_addr.s6_addr[10] = 0xff;
    sin6->sin6_addr.s6_addr[11] = 0xff;
    std::memcpy(&sin6->sin6_addr.s6_addr[12], addr.ip().data(), 4);
  } else {
    std::memcpy(&sin6->sin6_addr, addr.ip().data(), 16);
    // A scope id is carried only for native IPv6; mapped addresses keep 0.
    sin6->sin6_scope_id = addr.scope_id();
  }
  raw.len = sizeof(sockaddr_in6);
  return raw;
}

vorn::Result<proto::SocketAddr, IoError> decode_socket_addr(const sockaddr_storage& storage) {
  if (storage.ss_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&storage);
    std::array<uint8_t, 4> ip;
    std::memcpy(ip.data(), &sin->sin_addr, 4);
    return proto::SocketAddr::v4(ip, ntohs(sin->sin_port));
  }
  if (storage.ss_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    std::array<uint8_t, 16> ip;
    std::memcpy(ip.data(), &sin6->sin6_addr, 16);
    return proto::SocketAddr::v6(ip, ntohs(sin6->sin6_port), sin6->sin6_scope_id);
  }
  return vorn::err(IoError::other(
      vorn::format("expected AF_INET or AF_INET6, got {}", static_cast<int>(storage.ss_family))));
}

proto::IpAddr to_v6_mapped(const proto::IpAddr& ip) {
  if (!ip.is_v4()) return ip;
  std::array<uint8_t, 16> v6{};
  v6[10] = 0xff;
  v6[11] = 0xff;
  std::memcpy(&v6[12], ip.bytes().data(), 4);
  return proto::IpAddr::v6(v6);
}

bool is_v4_mapped(const proto::SocketAddr& addr) {
  // A plain IPv4 value is not mapped; only a 16-byte address with ten zero bytes followed by ff ff
  // is.
  if (addr.is_v4()) return false;
  auto ip = addr.ip();
  for (int i = 0; i < 10; ++i) {
    if (ip[i] != 0) return false;
  }
  return ip[10] == 0xff && ip[11] == 0xff;
}

}  // namespace ferrule::udp
