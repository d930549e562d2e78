// Duplicate-packet detection for one packet-number space: a sliding window of the 128
// packet numbers below the highest received (an RFC 4303-style anti-replay window).
// Anything further left of the window counts as received.
#pragma once

#include <cstdint>
#include <optional>

namespace ferrule::proto {

class Dedup {
 public:
  // Records n; true when it may be a duplicate (seen before, or too old to tell).
  bool insert(uint64_t n);
  // The smallest packet number strictly between lower and upper that has not been
  // received, where lower <= upper <= the highest received and both bounds are received.
  std::optional<uint64_t> smallest_missing_in_interval(uint64_t lower, uint64_t upper) const;
  bool missing_in_interval(uint64_t lower, uint64_t upper) const {
    return smallest_missing_in_interval(lower, upper).has_value();
  }

  // One more than the highest packet number received (0 before the first).
  uint64_t next() const { return next_; }
  unsigned __int128 window() const { return window_; }

 private:
  static constexpr unsigned kWindowSize = 128;
  unsigned __int128 window_ = 0;  // bit i: packet (highest - 1 - i) received
  uint64_t next_ = 0;
};

}  // namespace ferrule::proto
