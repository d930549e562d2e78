/*
 * Renders each kind of connect error held in kind_ in two forms. One is a readable message; the
 * other names the variant in code style. Variants that carry data, a server name or a remote
 * address, put it in the text. Both methods use std::visit with one lambda per variant, so a new
 * variant needs a case in each.
 */
#include "ferrule/proto/connect_error.h"

#include "vorn/overloaded.h"

namespace ferrule::proto {

// Readable form, e.g. "invalid server name: " followed by the name as given.
std::string ConnectError::to_string() const {
  return std::visit(
      vorn::Overloaded{
          [](const EndpointStopping&) -> std::string { return "endpoint stopping"; },
          [](const CidsExhausted&) -> std::string { return "CIDs exhausted"; },
          [](const InvalidServerName& e) { return "invalid server name: " + e.name; },
          [](const InvalidRemoteAddress& e) { return "invalid remote address: " + e.address.to_string(); },
          [](const NoDefaultClientConfig&) -> std::string { return "no default client config"; },
          [](const UnsupportedVersion&) -> std::string { return "unsupported QUIC version"; },
      },
      kind_);
}

// Debug form, e.g. InvalidServerName("name") with the name in quotes, or
// InvalidRemoteAddress(address) without quotes.
std::string ConnectError::debug_string() const {
  return std::visit(
      vorn::Overloaded{
          [](const EndpointStopping&) -> std::string { return "EndpointStopping"; },
          [](const CidsExhausted&) -> std::string { return "CidsExhausted"; },
          [](const InvalidServerName& e) { return "InvalidServerName(\"" + e.name + "\")"; },
          [](const InvalidRemoteAddress& e) { return "InvalidRemoteAddress(" + e.address.to_string() + ")"; },
          [](const NoDefaultClientConfig&) -> std::string { return "NoDefaultClientConfig"; },
          [](const UnsupportedVersion&) -> std::string { return "UnsupportedVersion"; },
      },
      kind_);
}

}  // namespace ferrule::proto
