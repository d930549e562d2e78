/*
 * Sizes and writes STREAM frame headers. plan_stream_frame decides how much data fits in a
 * packet's remaining room and whether a length field is needed, and write_stream_frame_header
 * emits the type bits and fields that this plan chose.
 */
#include "ferrule/proto/connection/stream_frame.h"

#include <algorithm>

#include "ferrule/proto/coding.h"
#include "ferrule/proto/frame_type.h"

namespace ferrule::proto {

StreamFramePlan plan_stream_frame(StreamId id, uint64_t offset, uint64_t available, size_t room) {
  // Type byte and stream ID first.
  const size_t fixed = 1 + varint_size(id.value()) + (offset != 0 ? varint_size(offset) : 0);
  if (room <= fixed) return {0, true};
  uint64_t data_room = room - fixed;
  StreamFramePlan plan;
  if (available < data_room) {
    // Ends before the packet does: the length field is needed.
    plan.length_field = true;
    // Reserves 8 bytes, the widest varint, for the length. For example, with room 100, fixed 3 and
    // available 50, data_room is 97, which exceeds 50, so it drops to 89 and len is 50.
    data_room = data_room > 8 ? data_room - 8 : 0;
  }
  plan.len = std::min<uint64_t>(available, data_room);
  return plan;
}

void write_stream_frame_header(std::vector<uint8_t>& buf, StreamId id, uint64_t offset,
                               uint64_t len, bool length_field, bool fin) {
  uint64_t ty = FrameType::kStream.value();
  if (offset != 0) ty |= kStreamOffBit;
  if (length_field) ty |= kStreamLenBit;
  if (fin) ty |= kStreamFinBit;
  write_var(buf, ty);
  write_var(buf, id.value());
  if (offset != 0) write_var(buf, offset);
  if (length_field) write_var(buf, len);
}

}  // namespace ferrule::proto
