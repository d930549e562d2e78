// Marks sockets (SO_MARK) so that the routing rules of the tunnel send their packets by the
// main table, outside the tunnel: the provider's own connections to the node, its DNS
// lookups and the engine's direct traffic. Needs CAP_NET_ADMIN.
//
// A SocketMarker is the engine's socket protector and the QUIC layer's socket hook as it
// stands, since its result converts into either one's result type:
//
//   brimlet::set_socket_protector(SocketMarker(settings.fwmark));
//   ferrule::Endpoint::client_with_udp_config(ex, local, slow, SocketMarker(settings.fwmark));
#pragma once

#include <cstdint>
#include <system_error>

#include "vorn/result.h"

namespace vorn::ne {

Result<void, std::error_code> mark_socket(int fd, std::uint32_t mark);

// The outcome of marking one socket, convertible into Result<void, E> for an error type E
// made from a system error: by E::from_code(std::error_code), E::from_errno(int) or a
// constructor taking std::error_code.
struct [[nodiscard]] MarkOutcome {
  std::error_code error;

  template <class E>
  operator Result<void, E>() const {
    if (!error) return {};
    if constexpr (requires { E::from_code(error); }) {
      return err(E::from_code(error));
    } else if constexpr (requires { E::from_errno(error.value()); }) {
      return err(E::from_errno(error.value()));
    } else {
      return err(E(error));
    }
  }
  explicit operator bool() const { return !error; }
};

class SocketMarker {
 public:
  explicit SocketMarker(std::uint32_t mark) : mark_(mark) {}
  std::uint32_t mark() const { return mark_; }
  MarkOutcome operator()(int fd) const;

 private:
  std::uint32_t mark_;
};

}  // namespace vorn::ne
