/*
 * Builds a connection ID by copying at most kMaxCidSize bytes into fixed inline storage with a
 * length byte, and renders it as lowercase hex, two characters per byte.
 */
#include "ferrule/proto/connection_id.h"

#include <algorithm>

#include "ferrule/proto/bytes.h"

namespace ferrule::proto {

ConnectionId::ConnectionId(std::span<const uint8_t> bytes) {
  detail::bytes_check(bytes.size() <= kMaxCidSize);
  len_ = static_cast<uint8_t>(bytes.size());
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

std::string ConnectionId::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(2 * len_);
  for (uint8_t b : span()) {
    // High nibble first, then low: byte 0x3c gives "3c".
    s.push_back(kHex[b >> 4]);
    s.push_back(kHex[b & 0xf]);
  }
  return s;
}

}  // namespace ferrule::proto
