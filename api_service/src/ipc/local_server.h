// The local IPC server: binds the Unix-domain socket (in a directory that must be ours, the
// socket itself 0600), accepts UIs of this user only, up to the process's limit of
// connections, and serves each on its own task. A failing accept (out of descriptors, say)
// pauses the loop, which then accepts again.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <string>

#include "ipc/session_host.h"

namespace vorn::api {

// Runs until the socket cannot be bound or the task is aborted (a newer server took over the
// path).
asio::awaitable<void> start_local_server(std::string path, std::shared_ptr<SessionHost> host);

}  // namespace vorn::api
