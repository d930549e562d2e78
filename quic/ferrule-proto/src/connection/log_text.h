// Small text helpers for the connection's trace lines.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace ferrule::proto {

// A path-validation token as at least eight lowercase hex digits.
inline std::string hex_token(uint64_t v) {
  char buf[20];
  std::snprintf(buf, sizeof buf, "%08llx", static_cast<unsigned long long>(v));
  return buf;
}

}  // namespace ferrule::proto
