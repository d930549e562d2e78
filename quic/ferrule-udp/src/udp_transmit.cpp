/*
 * Builds a send request from a protocol transmit and its buffer, counts the datagrams its contents
 * split into, and skips past datagrams already sent so the rest can go on a later call.
 */
#include "ferrule/udp/udp_transmit.h"

#include <algorithm>

#include "ecn_text.h"
#include "vorn/format.h"

namespace ferrule::udp {

UdpTransmit UdpTransmit::from(const proto::Transmit& t, std::span<const uint8_t> buffer) {
  return UdpTransmit{
      .destination = t.destination,
      .ecn = t.ecn,
      .contents = buffer.first(std::min(t.size, buffer.size())),
      .segment_size = t.segment_size,
      .src_ip = t.src_ip,
  };
}

size_t UdpTransmit::num_datagrams() const {
  size_t seg = segment();
  if (seg == 0 || contents.size() <= seg) return 1;
  // Ceiling division: 2500 bytes in 1200-byte segments gives (2500 + 1199) / 1200 = 3 datagrams,
  // the last one 100 bytes.
  return (contents.size() + seg - 1) / seg;
}

UdpTransmit UdpTransmit::after(size_t datagrams) const {
  UdpTransmit rest = *this;
  size_t skip = std::min(contents.size(), datagrams * segment());
  rest.contents = contents.subspan(skip);
  return rest;
}

std::string UdpTransmit::debug_string() const {
  return vorn::format(
      "Transmit {{ destination: {}, src_ip: {}, ecn: {}, len: {}, segment_size: {} }}",
      destination.to_string(), optional_debug(src_ip), ecn_debug(ecn), contents.size(),
      optional_debug(segment_size));
}

}  // namespace ferrule::udp
