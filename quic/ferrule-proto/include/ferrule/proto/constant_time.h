// Comparing secrets without leaking, through timing, where they differ.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "ferrule/proto/reset_token.h"

namespace ferrule::proto {

// True when the two 16-byte values differ; the time taken does not depend on the bytes.
inline bool constant_time_ne(std::span<const uint8_t, kResetTokenSize> a,
                             std::span<const uint8_t, kResetTokenSize> b) {
  volatile uint8_t diff = 0;
  for (size_t i = 0; i < kResetTokenSize; ++i) diff = diff | (a[i] ^ b[i]);
  return diff != 0;
}

}  // namespace ferrule::proto
