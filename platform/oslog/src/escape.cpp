/*
 * Rewrites control characters so one entry stays one line: has_control and escape_control look
 * only at C0 controls, DEL and UTF-8 C1 controls, while needs_escape and escape_line walk whole
 * characters through utf8_char_at, also write each byte that starts no well-formed character as
 * "\xHH", and pass each control character to escape_control.
 */
#include "vorn/oslog/escape.h"

#include <cstdint>

#include "vorn/ascii_text.h"
#include "vorn/utf8.h"

namespace vorn::oslog {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// A C1 control in UTF-8: C2 80..C2 9F.
bool is_c1_at(std::string_view text, std::size_t i) {
  // The caller keeps i in range; the check on i + 1 means a 0xC2 as the last byte is not taken for
  // a C1 control.
  return static_cast<unsigned char>(text[i]) == 0xC2 && i + 1 < text.size() &&
         static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
         static_cast<unsigned char>(text[i + 1]) <= 0x9F;
}

void append_hex(std::string& out, unsigned char c) {
  out.append("\\x").append(1, kHex[c >> 4]).append(1, kHex[c & 15]);
}

}  // namespace

bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_ascii_control(text[i]) || is_c1_at(text, i)) return true;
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
    if (!is_ascii_control(static_cast<char>(c))) {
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
    if (n == 0 || is_ascii_control(text[i]) || is_c1_at(text, i)) return true;
    i += n;
  }
  return false;
}

std::string escape_line(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8_char_at(text, i);
    // A length of 0 is taken as a byte that starts no well-formed character: that byte alone is
    // written as hex and the walk resumes at the next one, so a stray FF becomes "\xff".
    if (n == 0) {
      append_hex(out, static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    const bool control = is_ascii_control(text[i]) || is_c1_at(text, i);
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
