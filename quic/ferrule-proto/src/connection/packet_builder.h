// One packet under construction: the header is written into the transmit buffer at
// creation, frames are appended by the caller up to `max_size`, and `finish` pads,
// reserves the AEAD tag and protects the packet in place. Several builders may write one
// after another into the same datagram (coalescing).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "ferrule/proto/connection/connection.h"
#include "ferrule/proto/packet.h"

namespace ferrule::proto {

class PacketBuilder {
 public:
  // Writes the header at the end of `buf`. `buffer_capacity` is where this datagram must
  // end in `buf`; `datagram_start` where it began. Nothing when the connection was just
  // killed for exceeding the confidentiality limit of its keys.
  static std::optional<PacketBuilder> create(Instant now, SpaceId space, const ConnectionId& dst_cid,
                                             std::vector<uint8_t>& buf, size_t buffer_capacity,
                                             size_t datagram_start, bool ack_eliciting,
                                             Connection& conn);

  // The datagram, tag included, reaches at least `size` bytes.
  void pad_to(size_t size) {
    const size_t target = datagram_start + size - tag_len;
    if (target > min_size) min_size = target;
  }
  // Pads, reserves the tag and protects the packet: (its length, whether padding was added).
  std::pair<size_t, bool> finish(Connection& conn, std::vector<uint8_t>& buf);
  // Finishes, then records the packet for loss recovery (unless `sent` is absent).
  void finish_and_track(Instant now, Connection& conn, std::optional<SentFrames> sent,
                        std::vector<uint8_t>& buf);

  size_t datagram_start = 0;
  SpaceId space = SpaceId::kInitial;
  PartialEncode partial_encode;
  uint64_t exact_number = 0;
  bool short_header = false;
  size_t min_size = 0;  // the plaintext reaches this buffer length (padding target)
  size_t max_size = 0;  // frames may reach this buffer length
  size_t tag_len = 0;
  bool ack_eliciting = false;
};

}  // namespace ferrule::proto
