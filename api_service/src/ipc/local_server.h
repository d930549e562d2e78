// The local IPC server: binds the Unix-domain socket (in a directory that must be ours, the
// socket itself 0600), accepts UIs of this user only, up to the process's limit of
// connections, and serves each on its own task. A failing accept (out of descriptors, say)
// pauses the loop, which then accepts again.
#pragma once

#include <sys/types.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>
#include <memory>
#include <optional>
#include <string>

#include "ipc/session_host.h"
#include "vorn/result.h"

namespace vorn::api {

using UnixAcceptor = asio::local::stream_protocol::acceptor;

// The socket file a server of this process made.
struct SocketFile {
  dev_t device = 0;
  ino_t inode = 0;
  friend bool operator==(const SocketFile&, const SocketFile&) = default;
};

struct BoundServer {
  UnixAcceptor acceptor;
  SocketFile file;
};

// The listening socket at `path`, or why there is none. A socket left by a server that is gone
// (nobody accepts on it) is replaced, and so is `ours`, the socket a server of this process
// made there; a socket another server listens on is left to it, and anything that is not a
// socket (a file, a directory, a link) is left as it is and refused. What was there stays
// until the new socket listens; starts in the same directory go one at a time. No file is
// removed but the old socket and the names this start made.
Result<BoundServer, std::string> bind_local_server(const asio::any_io_executor& ex, const std::string& path,
                                                   std::optional<SocketFile> ours);

// Accepts on `acceptor` until the task is aborted (a newer server took over the path).
asio::awaitable<void> serve_local(UnixAcceptor acceptor, std::shared_ptr<SessionHost> host);

}  // namespace vorn::api
