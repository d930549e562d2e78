// What loss recovery keeps about one sent packet until it is acknowledged, declared lost
// or forgotten.
#pragma once

#include <cstdint>
#include <optional>

#include "ferrule/proto/connection/retransmits.h"
#include "ferrule/proto/time.h"

namespace ferrule::proto {

struct SentPacket {
  // Copied from the packet's SentFrames: the largest number its ACK frame acknowledged.
  std::optional<uint64_t> acked_largest;
  Instant sent_at{};
  // Bytes counted in flight: the packet's length when it is ack-eliciting or padded,
  // else 0 (an ACK-only packet is not in flight).
  uint16_t size = 0;
  bool ack_eliciting = false;
  ThinRetransmits resendable;
  StreamMetaVec stream_parts;
  // The generation of the path it was sent on; its in-flight share is only given back to
  // that path.
  uint64_t path_epoch = 0;
};

}  // namespace ferrule::proto
