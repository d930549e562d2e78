/*
 * unhex turns pairs of hex digits of either case into bytes, skipping whitespace. It throws
 * invalid_argument on any other character or an odd digit count; for example, "0a 1B" yields 0x0a,
 * 0x1b. hex writes two lowercase digits per byte.
 */
#include "support/hex.h"

#include <cctype>
#include <stdexcept>

namespace ferrule::proto::test {

std::vector<uint8_t> unhex(std::string_view hex) {
  std::vector<uint8_t> out;
  // -1 means no high nibble is pending; otherwise it holds the first digit of the pair.
  int hi = -1;
  for (char c : hex) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else throw std::invalid_argument("bad hex digit");
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  if (hi >= 0) throw std::invalid_argument("odd hex length");
  return out;
}

std::string hex(std::span<const uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : bytes) {
    s.push_back(kHex[b >> 4]);
    s.push_back(kHex[b & 0xf]);
  }
  return s;
}

}  // namespace ferrule::proto::test
