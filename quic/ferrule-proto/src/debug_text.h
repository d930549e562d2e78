// Helpers for the diagnostic texts of wire records (logs only).
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace ferrule::proto::detail {

// b"..." with printable ASCII kept and everything else escaped.
std::string debug_bytes(std::span<const uint8_t> bytes);
std::string hex_lower(uint64_t v, int min_digits = 1);

}  // namespace ferrule::proto::detail
