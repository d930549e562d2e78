// The room rule of packet filling, the same for the connection's frames and the streams'.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ferrule::proto {

// A frame is written only while its size bound (its largest encoding) fits below
// `max_size` with a byte to spare: `buf.size() + bound < max_size`.
inline bool fits(const std::vector<uint8_t>& buf, size_t bound, size_t max_size) {
  return buf.size() + bound < max_size;
}

}  // namespace ferrule::proto
