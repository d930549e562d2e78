/*
 * Generates random version 4 UUID strings: 16 bytes drawn four at a time from a per-thread
 * std::random_device, the version and variant bits forced, then printed as lowercase hex in the
 * 8-4-4-4-12 layout.
 */
#include "vorn/uuid.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <random>

namespace vorn {

std::string uuid_v4() {
  thread_local std::random_device device;
  std::array<std::uint8_t, 16> b{};
  for (std::size_t i = 0; i < b.size(); i += 4) {
    const std::uint32_t r = device();
    for (std::size_t j = 0; j < 4; ++j) b[i + j] = static_cast<std::uint8_t>(r >> (8 * j));
  }
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  // 36 characters plus the terminating NUL.
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

}  // namespace vorn
