#pragma once

#include <cstddef>
#include <string_view>

namespace vorn {

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates, at most
// U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The length of the well-formed UTF-8 character at `i` (as is_valid_utf8 judges it); 0 where
// the byte there starts none or the character is cut short by the end of the text.
std::size_t utf8_char_at(std::string_view text, std::size_t i);

// The first `n` characters of `text` (a character that is cut short by the end of the text,
// or a byte that starts none, counts as one).
std::string_view utf8_prefix(std::string_view text, std::size_t n);

// The number of characters in `text`, counted as utf8_prefix counts them.
std::size_t utf8_length(std::string_view text);

}  // namespace vorn
