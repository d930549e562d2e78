// Packet-number spaces (RFC 9000 §12.3).
#pragma once

#include <cstdint>
#include <string_view>

namespace ferrule::proto {

enum class SpaceId : uint8_t { kInitial = 0, kHandshake = 1, kData = 2 };

constexpr std::string_view to_string(SpaceId s) {
  switch (s) {
    case SpaceId::kInitial: return "Initial";
    case SpaceId::kHandshake: return "Handshake";
    case SpaceId::kData: return "Data";
  }
  // Reached only for a value outside the three enumerators, such as a cast from 3, which is then
  // named Data.
  return "Data";
}

}  // namespace ferrule::proto
