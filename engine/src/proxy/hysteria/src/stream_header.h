// The request headers that open a tunnel stream: the request type and the destination as
// text, both lengths as QUIC variable-length integers.
//
//   tcp: 0x44 0x03 | len | "example.org:443"      udp: 0x44 0x02 | len | "[2001:db8::1]:53"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "brimlet/session.h"

namespace brimlet::hysteria {

inline constexpr std::uint64_t kTcpRequest = 0x403;
inline constexpr std::uint64_t kUdpRequest = 0x402;

// "host:port" for a domain, the socket address text for an IP ("[2001:db8::1]:443").
std::string destination_text(const SocksAddr& destination);

std::vector<std::uint8_t> request_header(std::uint64_t kind, std::string_view address);

}  // namespace brimlet::hysteria
