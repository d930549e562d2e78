// ASCII text helpers for protocol and configuration text (lists of addresses, option
// values): nothing here depends on a locale.
#pragma once

#include <string_view>

namespace vorn {

// Space, tab, line feed, carriage return, vertical tab and form feed.
inline bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// `s` without ASCII white space and line breaks at either end.
inline std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace vorn
