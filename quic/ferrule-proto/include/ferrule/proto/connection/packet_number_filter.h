// Deliberate gaps in the Data space's packet numbers (RFC 9000 §21.4): an ACK that claims
// a number we skipped proves the peer acknowledges packets it never saw (optimistic ACK
// attack). The gaps grow exponentially apart, so they cost almost nothing.
#pragma once

#include <cstdint>
#include <optional>

#include "ferrule/proto/random.h"

namespace ferrule::proto {

struct PacketSpace;

class PacketNumberFilter {
 public:
  // The first number to skip is drawn from [0, 64).
  explicit PacketNumberFilter(Rng& rng);

  // The number the next Data packet will carry (one more when the next one is skipped).
  uint64_t peek(const PacketSpace& space) const;
  // The number for the next Data packet, skipping the chosen one.
  uint64_t allocate(Rng& rng, PacketSpace& space);
  // The number skipped last: an ACK covering it is a protocol violation.
  std::optional<uint64_t> prev_skipped() const { return prev_skipped_; }
  uint64_t next_skipped() const { return next_skipped_; }

 private:
  uint64_t next_skipped_;
  std::optional<uint64_t> prev_skipped_;
  uint32_t exponent_ = 6;
};

}  // namespace ferrule::proto
