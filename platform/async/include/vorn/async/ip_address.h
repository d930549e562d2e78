// Asio's address type for an address the shared reader parsed (vorn/ip_address.h): sockets and
// endpoints take Asio's, every text is read by ours.
//
//   if (auto a = IpAddress::parse(text)) connect_to(asio::ip::udp::endpoint(to_asio_address(*a), 53));
#pragma once

#include <asio/ip/address.hpp>
#include <optional>
#include <string_view>

#include "vorn/ip_address.h"

namespace vorn {

inline asio::ip::address to_asio_address(const IpAddress& a) {
  if (a.is_v4()) return asio::ip::address_v4(a.v4_bytes());
  return asio::ip::address_v6(a.v6_bytes());
}

// IpAddress::parse, as Asio's type.
inline std::optional<asio::ip::address> parse_asio_address(std::string_view text) {
  if (std::optional<IpAddress> a = IpAddress::parse(text)) return to_asio_address(*a);
  return std::nullopt;
}

}  // namespace vorn
