// How the tunnel client writes durations into its log lines and error texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace brimlet::hysteria {

// A duration in its diagnostic form, in the largest unit that keeps it at 1 or more, with
// the fraction's trailing zeros dropped: "1.5s", "23.456789ms", "150µs", "0ns".
std::string debug_duration(std::chrono::nanoseconds d);

// A configured time in seconds as a log line names it: "6" for 6 s, "0.25" for 250 ms.
std::string seconds_text(std::chrono::nanoseconds d);

// Milliseconds with one decimal: "75.0", "74.3".
std::string ms_text(double ms);

// Whole milliseconds since `start`.
std::int64_t elapsed_ms(std::chrono::steady_clock::time_point start);

}  // namespace brimlet::hysteria
