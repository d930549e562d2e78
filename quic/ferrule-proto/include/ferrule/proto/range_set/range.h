// A half-open range [start, end) of packet numbers or byte offsets.
#pragma once

#include <cstdint>
#include <string>

namespace ferrule::proto {

struct Range {
  uint64_t start = 0;
  uint64_t end = 0;

  constexpr bool empty() const { return start >= end; }
  constexpr uint64_t length() const { return end > start ? end - start : 0; }
  constexpr bool contains(uint64_t x) const { return start <= x && x < end; }
  // "start..end"
  std::string to_string() const { return std::to_string(start) + ".." + std::to_string(end); }
  friend constexpr bool operator==(Range, Range) = default;
};

}  // namespace ferrule::proto
