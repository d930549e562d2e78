// ASCII text helpers for protocol and configuration text (rule lists, HTTP heads, sniffed
// requests, option values): nothing here depends on a locale.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vorn {

// Space, tab, line feed, carriage return, vertical tab and form feed.
inline bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// A C0 control byte (NUL, a line break, a tab, ...) or DEL: part of no name, address or word
// of a setting, and in a file or a log line the start of something else.
inline bool is_ascii_control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

inline bool has_ascii_control(std::string_view s) {
  for (char c : s) {
    if (is_ascii_control(c)) return true;
  }
  return false;
}

// `s` without ASCII white space and line breaks at either end.
inline std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

// Only A-Z change.
inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

// Equal when only the case of A-Z differs.
inline bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + ('a' - 'A'));
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + ('a' - 'A'));
    if (x != y) return false;
  }
  return true;
}

}  // namespace vorn
