// The QUIC variable-length integer (RFC 9000 §16) as a checked value: 0 .. 2^62 - 1.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "ferrule/proto/coding.h"
#include "vorn/result.h"

namespace ferrule::proto {

struct VarIntBoundsExceeded {
  static constexpr std::string_view message() { return "value too large for varint encoding"; }
  static constexpr std::string_view debug_name() { return "VarIntBoundsExceeded"; }
  friend bool operator==(VarIntBoundsExceeded, VarIntBoundsExceeded) { return true; }
};

class VarInt {
 public:
  static constexpr uint64_t kMaxValue = kVarIntMax;
  static const VarInt kMax;

  constexpr VarInt() = default;
  // Every 32-bit value fits.
  static constexpr VarInt from_u32(uint32_t v) { return VarInt(v); }
  static vorn::Result<VarInt, VarIntBoundsExceeded> from_u64(uint64_t v) {
    if (v > kMaxValue) return vorn::err(VarIntBoundsExceeded{});
    return VarInt(v);
  }
  static vorn::Result<VarInt, VarIntBoundsExceeded> from_u128(unsigned __int128 v) {
    if ((v >> 64) != 0) return vorn::err(VarIntBoundsExceeded{});
    return from_u64(static_cast<uint64_t>(v));
  }
  // For values the caller has already bounded; anything larger is clamped to the maximum
  // rather than producing an unencodable value.
  static constexpr VarInt from_u64_bounded(uint64_t v) {
    return VarInt(v > kMaxValue ? kMaxValue : v);
  }

  constexpr uint64_t into_inner() const { return v_; }
  constexpr uint64_t value() const { return v_; }
  // Bytes of the encoding: 1, 2, 4 or 8.
  constexpr size_t size() const { return varint_size(v_); }

  static vorn::Result<VarInt, UnexpectedEnd> decode(Reader& r) {
    auto v = r.get_var();
    if (!v) return vorn::err(v.error());
    return VarInt(*v);
  }
  template <ByteSink B>
  void encode(B& buf) const {
    write_var(buf, v_);
  }

  // Debug and display text: the number.
  std::string to_string() const { return std::to_string(v_); }

  friend constexpr bool operator==(VarInt, VarInt) = default;
  friend constexpr auto operator<=>(VarInt, VarInt) = default;

 private:
  constexpr explicit VarInt(uint64_t v) : v_(v) {}
  uint64_t v_ = 0;
};

inline constexpr VarInt VarInt::kMax = VarInt(VarInt::kMaxValue);

template <>
struct Codec<VarInt> {
  static vorn::Result<VarInt, UnexpectedEnd> decode(Reader& r) { return VarInt::decode(r); }
  template <ByteSink B>
  static void encode(VarInt v, B& buf) { v.encode(buf); }
};

}  // namespace ferrule::proto
