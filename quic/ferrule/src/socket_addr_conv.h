// Conversions between the protocol's socket addresses and Asio's UDP endpoints.
#pragma once

#include <asio/ip/udp.hpp>

#include "ferrule/proto/socket_addr.h"

namespace ferrule::detail {

asio::ip::udp::endpoint to_asio(const proto::SocketAddr& addr);
proto::SocketAddr from_asio(const asio::ip::udp::endpoint& ep);
// ::ffff:a.b.c.d for an IPv4 address (same port, no flow information or scope); IPv6 as is.
proto::SocketAddr to_ipv4_mapped(const proto::SocketAddr& addr);

}  // namespace ferrule::detail
