// Small text helpers of the service's log lines and error texts.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace vorn::api {

// A configured time in the service's texts: "5s" for whole seconds, otherwise "250ms".
std::string duration_text(std::chrono::nanoseconds d);

// A measured time with its unit, as round-trip estimates are logged: "12.345ms".
std::string precise_duration_text(std::chrono::nanoseconds d);

// Whole milliseconds since `start` on the monotonic clock.
long long elapsed_ms(std::chrono::steady_clock::time_point start);

// The first 8 characters of a request id, as the link's log lines show it.
std::string short_id(std::string_view request_id);

// Text a client chose (a request id, a host) as a log line shows it: whole when short, otherwise
// its first 64 characters and its length in bytes, so that no client makes a line long.
std::string clipped(std::string_view text);

// `text` padded with spaces to `width` characters (not bytes).
std::string pad_right(std::string_view text, std::size_t width);

}  // namespace vorn::api
