// Socket addresses between the protocol's values and the system's sockaddr.
#pragma once

#include <sys/socket.h>

#include "ferrule/proto/socket_addr.h"
#include "ferrule/udp/io_error.h"
#include "vorn/result.h"

namespace ferrule::udp {

struct RawSockaddr {
  sockaddr_storage storage{};
  socklen_t len = 0;
  sockaddr* ptr() { return reinterpret_cast<sockaddr*>(&storage); }
};

// On an IPv6 socket an IPv4 address is written IPv4-mapped, as the kernel expects.
RawSockaddr encode_socket_addr(const proto::SocketAddr& addr, bool socket_is_v6);

// The sender of a received message. Anything but AF_INET / AF_INET6 fails with
// "expected AF_INET or AF_INET6, got {family}".
vorn::Result<proto::SocketAddr, IoError> decode_socket_addr(const sockaddr_storage& storage);

// ::ffff:a.b.c.d for an IPv4 address; IPv6 addresses unchanged.
proto::IpAddr to_v6_mapped(const proto::IpAddr& ip);
bool is_v4_mapped(const proto::SocketAddr& addr);

}  // namespace ferrule::udp
