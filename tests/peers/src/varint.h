// QUIC variable-length integers (RFC 9000, section 16), as the tunnel stream headers use them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace vorn::peers {

// The value and its encoded length, or nullopt when the bytes end inside it.
inline std::optional<std::pair<std::uint64_t, size_t>> read_varint(std::span<const std::uint8_t> in) {
  if (in.empty()) return std::nullopt;
  size_t len = size_t{1} << (in[0] >> 6);
  if (in.size() < len) return std::nullopt;
  std::uint64_t v = in[0] & 0x3f;
  for (size_t i = 1; i < len; ++i) v = (v << 8) | in[i];
  return std::make_pair(v, len);
}

inline void append_varint(std::string& out, std::uint64_t v) {
  if (v < 64) {
    out.push_back(static_cast<char>(v));
  } else if (v < 16384) {
    out.push_back(static_cast<char>(0x40 | (v >> 8)));
    out.push_back(static_cast<char>(v & 0xff));
  } else if (v < (1u << 30)) {
    for (int i = 3; i >= 0; --i) {
      std::uint8_t b = static_cast<std::uint8_t>(v >> (8 * i));
      out.push_back(static_cast<char>(i == 3 ? (0x80 | b) : b));
    }
  } else {
    for (int i = 7; i >= 0; --i) {
      std::uint8_t b = static_cast<std::uint8_t>(v >> (8 * i));
      out.push_back(static_cast<char>(i == 7 ? (0xc0 | b) : b));
    }
  }
}

}  // namespace vorn::peers
