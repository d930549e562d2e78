// Time as the protocol core sees it: always passed in by the caller, never read from a
// clock here, so tests drive the core on a virtual clock.
#pragma once

#include <chrono>

namespace ferrule::proto {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Duration = std::chrono::nanoseconds;

}  // namespace ferrule::proto
