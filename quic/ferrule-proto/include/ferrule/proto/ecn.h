// ECN codepoints of the IP header (RFC 3168), as sent on outgoing datagrams and reported
// for received ones.
#pragma once

#include <cstdint>
#include <optional>

namespace ferrule::proto {

enum class EcnCodepoint : uint8_t { kEct0 = 0b10, kEct1 = 0b01, kCe = 0b11 };

// The codepoint of the two ECN bits of a TOS / traffic-class byte; absent for Not-ECT.
constexpr std::optional<EcnCodepoint> ecn_from_bits(uint8_t bits) {
  switch (bits & 0b11) {
    case 0b10: return EcnCodepoint::kEct0;
    case 0b01: return EcnCodepoint::kEct1;
    case 0b11: return EcnCodepoint::kCe;
    default: return std::nullopt;
  }
}

}  // namespace ferrule::proto
