// Float-to-integer conversion for window and rate arithmetic. A plain cast of a negative,
// NaN or too large double to an unsigned integer is undefined behaviour; the controllers
// need the saturating meaning instead (NaN and negatives to 0, too large to the maximum).
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace ferrule::proto::congestion {

inline uint64_t saturating_u64(double value) {
  if (!(value > 0.0)) return 0;  // also NaN
  // 2^64 is exactly representable; every double below it converts without overflow.
  if (value >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(value);
}

inline uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t sum = a + b;
  return sum < a ? std::numeric_limits<uint64_t>::max() : sum;
}

inline uint64_t saturating_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// a * b / c without intermediate overflow; saturates when the quotient does not fit.
inline uint64_t mul_div(uint64_t a, uint64_t b, uint64_t c) {
  unsigned __int128 q = static_cast<unsigned __int128>(a) * b / c;
  return q > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max()
                                                  : static_cast<uint64_t>(q);
}

}  // namespace ferrule::proto::congestion
