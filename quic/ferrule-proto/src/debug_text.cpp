/*
 * Formats bytes and integers for diagnostics: debug_bytes quotes bytes as b"..." and escapes
 * control, quote, backslash and non-ASCII bytes, while hex_lower prints lowercase hex zero-padded
 * to a minimum width.
 */
#include "debug_text.h"

#include <cstdio>

namespace ferrule::proto::detail {

std::string debug_bytes(std::span<const uint8_t> bytes) {
  std::string s = "b\"";
  for (uint8_t b : bytes) {
    switch (b) {
      case '\n': s += "\\n"; break;
      case '\r': s += "\\r"; break;
      case '\t': s += "\\t"; break;
      case '\\': s += "\\\\"; break;
      case '"': s += "\\\""; break;
      default:
        if (b >= 0x20 && b < 0x7f) {
          s.push_back(static_cast<char>(b));
        } else {
          char buf[5];
          std::snprintf(buf, sizeof buf, "\\x%02x", b);
          s += buf;
        }
    }
  }
  s += '"';
  return s;
}

std::string hex_lower(uint64_t v, int min_digits) {
  char buf[24];
  // hex_lower(255, 4) gives "00ff", and zero with the default width prints "0".
  std::snprintf(buf, sizeof buf, "%0*llx", min_digits, static_cast<unsigned long long>(v));
  return buf;
}

}  // namespace ferrule::proto::detail
