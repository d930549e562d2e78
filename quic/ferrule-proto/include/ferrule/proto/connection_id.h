// Connection IDs: fixed-size values (no allocation), up to 20 bytes (RFC 9000 §17.2).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>

namespace ferrule::proto {

inline constexpr size_t kMaxCidSize = 20;

class ConnectionId {
 public:
  constexpr ConnectionId() = default;
  // `bytes` holds at most kMaxCidSize bytes (a caller error otherwise: the parsers check
  // lengths from the wire before they build an ID).
  explicit ConnectionId(std::span<const uint8_t> bytes);

  size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  const uint8_t* data() const { return bytes_.data(); }
  const uint8_t* begin() const { return bytes_.data(); }
  const uint8_t* end() const { return bytes_.data() + len_; }
  uint8_t operator[](size_t i) const { return bytes_[i]; }
  std::span<const uint8_t> span() const { return {bytes_.data(), len_}; }
  operator std::span<const uint8_t>() const { return span(); }

  // Lowercase hex, two digits per byte, no separators.
  std::string to_string() const;

  // Bytes beyond the length are always zero, so comparing all of them is exact.
  friend bool operator==(const ConnectionId& a, const ConnectionId& b) {
    return a.len_ == b.len_ && a.bytes_ == b.bytes_;
  }

 private:
  uint8_t len_ = 0;
  std::array<uint8_t, kMaxCidSize> bytes_{};
};

}  // namespace ferrule::proto

template <>
struct std::hash<ferrule::proto::ConnectionId> {
  size_t operator()(const ferrule::proto::ConnectionId& c) const noexcept {
    // FNV-1a: IDs are already random when we issue them; this only spreads the buckets.
    uint64_t h = 0xcbf29ce484222325ull ^ c.size();
    for (uint8_t b : c.span()) h = (h ^ b) * 0x100000001b3ull;
    return static_cast<size_t>(h);
  }
};
