// The API server's address as the first LOCAL_START gives it: "host:port". The port is the
// decimal number after the last colon (an optional "+" in front, at most 65535), 443 for
// any other text there. An IPv4 literal, or an IPv6 literal in brackets ("[::1]:8443"), is
// the address itself; any other host is a name to look up.
#pragma once

#include <asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vorn/result.h"

namespace vorn::api {

struct ServerAddress {
  std::string host;  // as written, without the brackets of an IPv6 literal
  std::uint16_t port = 443;
  std::optional<asio::ip::address> literal;  // the host when it is an address

  // The name the server's certificate must carry: the host itself (an address literal is
  // checked against the certificate's IP addresses).
  const std::string& server_name() const { return host; }
};

// Fails with "无效的地址格式: <text>" for a text without a colon or without a host.
Result<ServerAddress, std::string> parse_server_host(std::string_view text);

}  // namespace vorn::api
