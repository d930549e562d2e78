// Comparing secrets without leaking, through timing, where they differ.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "ferrule/proto/reset_token.h"

namespace ferrule::proto {

// True when the two 16-byte values differ; the time taken does not depend on the bytes. It
// runs for every received packet (the stateless-reset check), so it works on two words.
inline bool constant_time_ne(std::span<const uint8_t, kResetTokenSize> a,
                             std::span<const uint8_t, kResetTokenSize> b) {
  uint64_t a0, a1, b0, b1;
  std::memcpy(&a0, a.data(), 8);
  std::memcpy(&a1, a.data() + 8, 8);
  std::memcpy(&b0, b.data(), 8);
  std::memcpy(&b1, b.data() + 8, 8);
  uint64_t diff = (a0 ^ b0) | (a1 ^ b1);
  // An opaque value: the compiler may not turn the comparison into an early exit.
  asm volatile("" : "+r"(diff));
  return diff != 0;
}

}  // namespace ferrule::proto
