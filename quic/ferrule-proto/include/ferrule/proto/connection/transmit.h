// One result of `Connection::poll_transmit`: the datagrams written into the caller's
// buffer, back to back, and where they go.
#pragma once

#include <cstddef>
#include <optional>

#include "ferrule/proto/ecn.h"
#include "ferrule/proto/socket_addr.h"

namespace ferrule::proto {

struct Transmit {
  SocketAddr destination;
  // ECT(0) while the path still marks its datagrams.
  std::optional<EcnCodepoint> ecn;
  // Bytes of all datagrams together.
  size_t size = 0;
  // Present when the buffer holds several datagrams: each has this size except the last,
  // which may be shorter (one segmentation-offload send).
  std::optional<size_t> segment_size;
  std::optional<IpAddr> src_ip;

  size_t num_datagrams() const {
    return segment_size ? (size + *segment_size - 1) / *segment_size : 1;
  }
};

}  // namespace ferrule::proto
