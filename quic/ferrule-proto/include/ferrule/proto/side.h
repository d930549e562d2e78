// Which end of a connection this is.
#pragma once

#include <cstdint>
#include <string_view>

namespace ferrule::proto {

// The values 0 and 1 are bit 0 of a stream ID; StreamId's three-argument constructor ORs the
// underlying value in unchanged.
enum class Side : uint8_t { kClient = 0, kServer = 1 };

constexpr bool is_client(Side s) { return s == Side::kClient; }
constexpr bool is_server(Side s) { return s == Side::kServer; }
// Each side maps to the other, so applying it twice gives back the original side.
constexpr Side opposite(Side s) { return s == Side::kClient ? Side::kServer : Side::kClient; }
constexpr std::string_view to_string(Side s) { return s == Side::kClient ? "Client" : "Server"; }

}  // namespace ferrule::proto
