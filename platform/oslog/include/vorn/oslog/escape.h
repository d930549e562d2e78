// One log entry is one line: control characters in a text (a line feed, an escape sequence,
// a NUL that would cut a C string short) are written as visible escapes, so that whatever a
// client or a peer put into a name cannot forge, hide or end a log line.
#pragma once

#include <string>
#include <string_view>

namespace vorn::oslog {

// True when `text` holds a character that escape_control() rewrites.
bool has_control(std::string_view text);

// `text` with "\0", "\t", "\n", "\r" for those characters, "\xHH" for the other C0 controls
// and DEL, and "\u{HH}" for the C1 controls (U+0080..U+009F, which some terminals obey as
// escape sequences). Everything else, invalid UTF-8 included, is kept byte for byte.
std::string escape_control(std::string_view text);

// What a log line shows of a text: as escape_control(), and besides each byte that is not part
// of well-formed UTF-8 as "\xHH", so that a line is always text, whatever bytes a client sent.
bool needs_escape(std::string_view text);
std::string escape_line(std::string_view text);

}  // namespace vorn::oslog
