// A stateless reset token (RFC 9000 §10.3): 16 bytes. Where a token may be absent it is
// held as std::optional<ResetToken>, never as 16 zero bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace ferrule::proto {

inline constexpr size_t kResetTokenSize = 16;

struct ResetToken {
  std::array<uint8_t, kResetTokenSize> bytes{};

  static ResetToken from(std::span<const uint8_t, kResetTokenSize> s) {
    ResetToken t;
    for (size_t i = 0; i < kResetTokenSize; ++i) t.bytes[i] = s[i];
    return t;
  }
  std::span<const uint8_t> span() const { return bytes; }
  friend bool operator==(const ResetToken&, const ResetToken&) = default;
};

}  // namespace ferrule::proto
