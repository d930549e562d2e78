// What the UI at the other end of a local connection has not read yet, to the byte. The
// sending side's own queue (SIOCOUTQ) counts whole chunks of what was written, each let go only
// once the reader has taken all of it: a UI that reads a large frame steadily would seem to
// take nothing for as long as one chunk lasts. The receiving socket's queue, which the
// system's socket diagnostics report, counts every byte taken.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace vorn::api {

// The identity of the socket at the other end of the connected Unix stream socket `fd`;
// nothing when the system does not say (no socket diagnostics here).
std::optional<ino_t> peer_socket(int fd);

// The bytes waiting unread in the receiving queue of the socket `peer`; nothing when the
// system does not say (the socket has gone).
std::optional<std::uint64_t> unread_at(ino_t peer);

}  // namespace vorn::api
