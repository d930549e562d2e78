// Hex helpers for test vectors.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ferrule::proto::test {

// Whitespace is ignored so that long vectors can be split over lines.
std::vector<uint8_t> unhex(std::string_view hex);
std::string hex(std::span<const uint8_t> bytes);

}  // namespace ferrule::proto::test
