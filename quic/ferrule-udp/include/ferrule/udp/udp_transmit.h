// One send: the datagrams, back to back in `contents`, and where they go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "ferrule/proto/connection/transmit.h"
#include "ferrule/proto/ecn.h"
#include "ferrule/proto/socket_addr.h"

namespace ferrule::udp {

struct UdpTransmit {
  proto::SocketAddr destination{};
  // Marked on the slow datapath only.
  std::optional<proto::EcnCodepoint> ecn{};
  std::span<const uint8_t> contents{};
  // Present when `contents` holds several datagrams: each has this size except the last,
  // which may be shorter. Never 0.
  std::optional<size_t> segment_size{};
  // The local address to send from (slow datapath only).
  std::optional<proto::IpAddr> src_ip{};

  // The transmit the protocol core described, over the first `t.size` bytes of `buffer`.
  static UdpTransmit from(const proto::Transmit& t, std::span<const uint8_t> buffer);

  size_t segment() const { return segment_size.value_or(contents.size()); }
  size_t num_datagrams() const;
  // What is left after the first `datagrams` datagrams were sent (a partial send).
  UdpTransmit after(size_t datagrams) const;

  std::string debug_string() const;
};

}  // namespace ferrule::udp
