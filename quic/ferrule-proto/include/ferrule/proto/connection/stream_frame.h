// The layout of one outgoing STREAM frame in the room a packet has left, shared by every
// writer of STREAM frames so that the size rules live in one place:
//   - the offset field is present when the offset is not 0;
//   - a frame whose data runs to the end of the packet has no length field; one that ends
//     earlier carries it (8 bytes are set aside for it, whatever its real size);
//   - a frame is only started while more than 25 bytes remain.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ferrule/proto/stream_id.h"

namespace ferrule::proto {

// Room below which no STREAM frame is started: `buf.size() + kStreamFrameMinRoom < max_size`.
inline constexpr size_t kStreamFrameMinRoom = 25;

struct StreamFramePlan {
  uint64_t len = 0;         // data bytes in the frame
  bool length_field = false;
};

// How much of `available` bytes at `offset` fit in `room` bytes (max_size - buf.size()).
// A FIN-only frame has available == 0.
StreamFramePlan plan_stream_frame(StreamId id, uint64_t offset, uint64_t available, size_t room);

// Writes the frame's type byte and fields; the caller appends exactly `len` data bytes.
void write_stream_frame_header(std::vector<uint8_t>& buf, StreamId id, uint64_t offset,
                               uint64_t len, bool length_field, bool fin);

}  // namespace ferrule::proto
