/*
 * Encodes and decodes base64 in the standard alphabet ('+' and '/') with '=' padding, and decodes
 * only canonical text. kTable is built at compile time from kAlphabet and maps each byte to its
 * 6-bit value, or -1 where it is no symbol. Encoding packs three bytes into a 24-bit number and
 * emits four symbols. Decoding reverses this four symbols at a time.
 */
#include "vorn/base64.h"

#include <array>
#include <cstdint>

namespace vorn {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> make_table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kTable = make_table();

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Four symbols for each started group of three bytes: 4 bytes reserve (4+2)/3*4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16 | static_cast<uint8_t>(bytes[i + 1]) << 8 |
                 static_cast<uint8_t>(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // Tail example: the single byte 0x4d gives v = 0x4d0000, so the symbols are 19 ('T') and 16
    // ('Q'), then two '=', giving "TQ==". Two bytes give three symbols and one '='.
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  // Text whose length is not a multiple of 4 is refused; empty text decodes to an empty string.
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  // Only the last one or two places may be padding. An '=' anywhere else maps to -1 in kTable and
  // fails the decode.
  if (!text.empty() && text.back() == '=') pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      int8_t d;
      // Padding places add zero bits, so v stays aligned as if all four symbols were present.
      if (last && k >= 4 - pad) {
        d = 0;  // padding, checked by its position above
      } else {
        d = kTable[static_cast<uint8_t>(c)];
        if (d < 0) return std::nullopt;
      }
      v = v << 6 | static_cast<uint32_t>(d);
    }
    out += static_cast<char>(v >> 16);
    // pad 2 leaves one byte, pad 1 leaves two, and no padding leaves three.
    if (!(last && pad == 2)) out += static_cast<char>((v >> 8) & 0xff);
    if (!(last && pad >= 1)) out += static_cast<char>(v & 0xff);
    // Canonical form only: the bits that padding stands for are zero.
    if (last && pad == 2 && (v & 0xffff) != 0) return std::nullopt;
    // For example, "TR==" is refused because 'R' leaves 0x1000 in the low 16 bits. So each byte
    // string has exactly one accepted text.
    if (last && pad == 1 && (v & 0xff) != 0) return std::nullopt;
  }
  return out;
}

}  // namespace vorn
