/*
 * Validates and measures UTF-8. utf8_char_at decodes one character strictly and is_valid_utf8
 * walks it across the text, while utf8_prefix and utf8_length step by the width the lead byte
 * claims, without checking continuation bytes, so they count malformed text loosely.
 */
#include "vorn/utf8.h"

#include <algorithm>
#include <cstdint>

namespace vorn {

// Returns the byte count of the character at i, or 0 if it is malformed; i must be below
// text.size().
std::size_t utf8_char_at(std::string_view text, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<uint8_t>(text[k]); };
  const uint8_t c = at(i);
  if (c < 0x80) return 1;
  std::size_t extra = 0;
  uint32_t cp = 0;
  uint32_t min = 0;
  if ((c & 0xe0) == 0xc0) {
    extra = 1, cp = c & 0x1f, min = 0x80;
  } else if ((c & 0xf0) == 0xe0) {
    extra = 2, cp = c & 0x0f, min = 0x800;
  } else if ((c & 0xf8) == 0xf0) {
    extra = 3, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Counts the lead byte too: an F0 lead with only 3 bytes left gives 3 <= 3, so the character is
  // truncated.
  if (text.size() - i <= extra) return 0;
  for (std::size_t k = 1; k <= extra; ++k) {
    if ((at(i + k) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (at(i + k) & 0x3f);
  }
  // min rejects overlong forms: C0 AF decodes to 0x2F, which is below 0x80.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return extra + 1;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = utf8_char_at(bytes, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

namespace {

// Bytes of the character that starts with `lead`; 1 for a byte that starts none.
std::size_t char_width(unsigned char lead) {
  if ((lead & 0xe0) == 0xc0) return 2;
  if ((lead & 0xf0) == 0xe0) return 3;
  if ((lead & 0xf8) == 0xf0) return 4;
  return 1;
}

}  // namespace

std::string_view utf8_prefix(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < text.size(); ++i) {
    pos += char_width(static_cast<unsigned char>(text[pos]));
  }
  // A lead byte near the end may claim more bytes than remain, so pos is clamped to the text.
  return text.substr(0, std::min(pos, text.size()));
}

std::size_t utf8_length(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) {
    pos += char_width(static_cast<unsigned char>(text[pos]));
  }
  return count;
}

}  // namespace vorn
