#include "vorn/oslog/escape.h"

#include <cstdint>

namespace vorn::oslog {

namespace {

constexpr char kHex[] = "0123456789abcdef";

bool is_c0_or_del(unsigned char c) { return c < 0x20 || c == 0x7F; }

// A C1 control in UTF-8: C2 80..C2 9F.
bool is_c1_at(std::string_view text, std::size_t i) {
  return static_cast<unsigned char>(text[i]) == 0xC2 && i + 1 < text.size() &&
         static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
         static_cast<unsigned char>(text[i + 1]) <= 0x9F;
}

// The length of the well-formed UTF-8 character at `i` (no overlong form, no surrogate, at most
// U+10FFFF); 0 when the byte there starts none.
std::size_t utf8_char_at(std::string_view text, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = at(i);
  if (c < 0x80) return 1;
  std::size_t extra = 0;
  std::uint32_t cp = 0;
  std::uint32_t min = 0;
  if ((c & 0xE0) == 0xC0) {
    extra = 1, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    extra = 2, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    extra = 3, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (text.size() - i <= extra) return 0;
  for (std::size_t k = 1; k <= extra; ++k) {
    if ((at(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (at(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return extra + 1;
}

void append_hex(std::string& out, unsigned char c) {
  out.append("\\x").append(1, kHex[c >> 4]).append(1, kHex[c & 15]);
}

}  // namespace

bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_c0_or_del(static_cast<unsigned char>(text[i])) || is_c1_at(text, i)) return true;
  }
  return false;
}

std::string escape_control(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (is_c1_at(text, i)) {
      const auto code = static_cast<unsigned char>(text[++i]);
      out.append("\\u{").append(1, kHex[code >> 4]).append(1, kHex[code & 15]).append("}");
      continue;
    }
    if (!is_c0_or_del(c)) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    switch (c) {
      case '\0': out.append("\\0"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      default: append_hex(out, c); break;
    }
  }
  return out;
}

bool needs_escape(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8_char_at(text, i);
    if (n == 0 || is_c0_or_del(static_cast<unsigned char>(text[i])) || is_c1_at(text, i)) return true;
    i += n;
  }
  return false;
}

std::string escape_line(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8_char_at(text, i);
    if (n == 0) {
      append_hex(out, static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    const bool control = is_c0_or_del(static_cast<unsigned char>(text[i])) || is_c1_at(text, i);
    if (control) {
      out.append(escape_control(text.substr(i, n)));
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

}  // namespace vorn::oslog
