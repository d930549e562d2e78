// The bytes of one send stream from the first unacknowledged byte to the last written:
// what was never sent, what must be sent again, and what the peer acknowledged out of
// order. Written chunks are kept as they came (shared, not copied) until acknowledged.
#pragma once

#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

#include "ferrule/proto/bytes.h"
#include "ferrule/proto/range_set/range_set.h"

namespace ferrule::proto {

class SendBuffer {
 public:
  void write(Bytes data);

  // The next range to send: the lowest range queued for retransmission, else the unsent
  // data (empty when all was sent). The flag tells which.
  std::pair<Range, bool> next_range() const;
  // `sent` (a front part of next_range()) went out.
  void mark_sent(Range sent, bool retransmission);
  // Appends the bytes of `r` (written, not acknowledged) to `out`.
  void copy_to(Range r, std::vector<uint8_t>& out) const;

  void ack(Range r);
  // A frame carrying `r` was lost: send again what of it is not acknowledged.
  void retransmit(Range r);
  // Everything not acknowledged is sent again from the first byte.
  void retransmit_all();
  // Drops the data of a reset stream; the offset stays (it is the final size).
  void clear_data();

  // Total bytes written: the next write's offset.
  uint64_t offset() const { return offset_; }
  // Bytes written and not acknowledged.
  uint64_t unacked() const { return offset_ - acked_prefix_ - acked_above_; }
  bool has_unsent_data() const { return unsent_ < offset_ || !retransmits_.empty(); }
  bool is_fully_acked() const { return unacked() == 0; }

 private:
  struct Segment {
    uint64_t offset;
    Bytes data;
  };
  std::deque<Segment> segments_;  // from acked_prefix_ to offset_
  uint64_t offset_ = 0;
  uint64_t acked_prefix_ = 0;  // every byte below is acknowledged and released
  uint64_t unsent_ = 0;        // first byte never sent
  RangeSet retransmits_;
  RangeSet acks_;              // acknowledged ranges above acked_prefix_
  uint64_t acked_above_ = 0;   // bytes in acks_
};

}  // namespace ferrule::proto
