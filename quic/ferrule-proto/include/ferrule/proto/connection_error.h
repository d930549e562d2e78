// Why a connection ended, as the async layer and the tunnel client see it.
#pragma once

#include <string>
#include <variant>

#include "ferrule/proto/close.h"
#include "ferrule/proto/error_kind.h"
#include "ferrule/proto/transport_error.h"

namespace ferrule::proto {

class ConnectionError : public ErrorKind<ConnectionError> {
 public:
  struct VersionMismatch {};
  struct Reset {};
  struct TimedOut {};
  struct LocallyClosed {};
  struct CidsExhausted {};
  using Kind = std::variant<VersionMismatch, TransportError, ConnectionClose, ApplicationClose,
                            Reset, TimedOut, LocallyClosed, CidsExhausted>;

  ConnectionError(Kind k) : kind_(std::move(k)) {}
  ConnectionError(VersionMismatch v) : kind_(v) {}
  ConnectionError(TransportError e) : kind_(std::move(e)) {}
  ConnectionError(ConnectionClose c) : kind_(std::move(c)) {}
  ConnectionError(ApplicationClose c) : kind_(std::move(c)) {}
  ConnectionError(Reset v) : kind_(v) {}
  ConnectionError(TimedOut v) : kind_(v) {}
  ConnectionError(LocallyClosed v) : kind_(v) {}
  ConnectionError(CidsExhausted v) : kind_(v) {}

  const Kind& kind() const { return kind_; }

  // "peer doesn't implement any supported version", "aborted by peer: ...", "closed by
  // peer: ...", "reset by peer", "timed out", "closed", "CIDs exhausted", or the
  // transport error's text.
  std::string to_string() const;
  // The alternative's name, with its payload where it has one.
  std::string debug_string() const;

 private:
  Kind kind_;
};

}  // namespace ferrule::proto
