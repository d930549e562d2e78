/*
 * Out-of-bounds slicing of Bytes ends the process here after a message on stderr; equal compares
 * contents.
 */
#include "ferrule/proto/bytes.h"

#include <cstdio>
#include <cstring>

namespace ferrule::proto {

namespace detail {
void bytes_bounds_failure() {
  std::fputs("ferrule: byte buffer sliced out of bounds\n", stderr);
  std::abort();
}
}  // namespace detail

bool Bytes::equal(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  // Empty spans skip memcmp, whose data pointers may then be null.
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace ferrule::proto
