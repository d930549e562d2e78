/*
 * Remembers which packet numbers have arrived. next_ is one past the highest number seen, and
 * window_ holds one bit per earlier number, with bit d-1 standing for highest-d. insert reports
 * duplicates and also numbers too old for the window. smallest_missing_in_interval scans the same
 * bits for the lowest number not yet seen.
 */
#include "ferrule/proto/range_set/dedup.h"

#include <algorithm>

namespace ferrule::proto {

namespace {

using u128 = unsigned __int128;

// Counts leading zeros over 128 bits and returns 128 for zero.
unsigned leading_zeros(u128 v) {
  auto hi = static_cast<uint64_t>(v >> 64);
  auto lo = static_cast<uint64_t>(v);
  if (hi) return static_cast<unsigned>(__builtin_clzll(hi));
  if (lo) return 64 + static_cast<unsigned>(__builtin_clzll(lo));
  return 128;
}

}  // namespace

bool Dedup::insert(uint64_t n) {
  if (n >= next_) {
    uint64_t shift = std::min<uint64_t>(n - next_, 0xffffffffu);
    // The old highest number takes bit 0, and the window then shifts by the gap. For example, with
    // highest 9 and 12 arriving, 9 ends up at bit 2 (distance 3). A gap of a full window or more
    // clears every bit.
    window_ = shift >= kWindowSize ? 0 : ((window_ << 1) | 1) << shift;
    next_ = n + 1;
    return false;
  }
  uint64_t highest = next_ - 1;
  uint64_t d = highest - n;
  // The highest number itself and anything older than the window both count as already seen.
  if (d == 0 || d > kWindowSize) return true;
  u128 bit = u128{1} << (d - 1);
  bool seen = (window_ & bit) != 0;
  window_ |= bit;
  return seen;
}

// Looks only at numbers strictly between lower and upper, and upper may not exceed the highest
// seen. The mask selects the window bits for that span, and gaps keeps those still unset. The
// highest set bit in gaps is the largest distance, so it gives the smallest missing number.
std::optional<uint64_t> Dedup::smallest_missing_in_interval(uint64_t lower, uint64_t upper) const {
  if (next_ == 0 || lower > upper) return std::nullopt;
  uint64_t highest = next_ - 1;
  if (upper > highest) return std::nullopt;
  uint64_t inner_lower = lower + 1;
  uint64_t inner_upper = upper == 0 ? 0 : upper - 1;

  uint64_t start_offset = std::max<uint64_t>(highest - inner_upper, 1) - 1;
  if (start_offset >= kWindowSize) return std::nullopt;
  uint64_t end_offset = highest >= inner_lower ? highest - inner_lower : 0;
  uint64_t length =
      std::min<uint64_t>(end_offset > start_offset ? end_offset - start_offset : 0, kWindowSize);
  if (length == 0) return std::nullopt;

  u128 mask = length == kWindowSize ? ~u128{0} : ((u128{1} << length) - 1) << start_offset;
  u128 gaps = ~window_ & mask;
  uint64_t candidate = highest - (kWindowSize - leading_zeros(gaps));
  // No candidate is returned if the span has no gaps or the gap found lies above inner_upper.
  if (candidate <= inner_upper && gaps != 0) return candidate;
  return std::nullopt;
}

}  // namespace ferrule::proto
