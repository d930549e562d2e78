// Why a new connection could not be started.
#pragma once

#include <string>
#include <variant>

#include "ferrule/proto/error_kind.h"
#include "ferrule/proto/socket_addr.h"

namespace ferrule::proto {

class ConnectError : public ErrorKind<ConnectError> {
 public:
  struct EndpointStopping {};
  struct CidsExhausted {};
  struct InvalidServerName {
    std::string name;
  };
  struct InvalidRemoteAddress {
    SocketAddr address;
  };
  struct NoDefaultClientConfig {};
  struct UnsupportedVersion {};
  using Kind = std::variant<EndpointStopping, CidsExhausted, InvalidServerName,
                            InvalidRemoteAddress, NoDefaultClientConfig, UnsupportedVersion>;

  ConnectError(Kind k) : kind_(std::move(k)) {}
  template <class T>
  ConnectError(T v) : kind_(std::move(v)) {}

  const Kind& kind() const { return kind_; }

  // "endpoint stopping", "CIDs exhausted", "invalid server name: <name>", "invalid remote
  // address: <address>", "no default client config", "unsupported QUIC version".
  std::string to_string() const;
  // The alternative's name, with its value in parentheses where it carries one.
  std::string debug_string() const;

 private:
  Kind kind_;
};

}  // namespace ferrule::proto
