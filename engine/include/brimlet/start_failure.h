// Why the calling thread's last `brimlet_start` failed, in the engine's own words ("invalid IP
// address syntax", "127.0.0.1:1087: Address already in use"); empty when it did not fail.
// `brimlet_start` returns only a code, and it runs on the caller's thread: a caller that shows
// the reason reads it here, on that thread, right after the call.
#pragma once

#include <string>

namespace brimlet {

std::string last_start_failure();

}  // namespace brimlet
