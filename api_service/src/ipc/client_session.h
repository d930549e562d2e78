// One UI connection: the LOCAL_START handshake, then a read loop that hands every frame to a
// task of its own (up to a number in flight), and three forwarders that pass the core's broadcasts on as pushes.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>

#include "ipc/frame_io.h"
#include "ipc/session_host.h"

namespace vorn::api {

// `slot` counts the connection against the process's limit until it ends.
asio::awaitable<void> handle_client(UnixSocket socket, std::shared_ptr<SessionHost> host, ConnectionSlot slot);

}  // namespace vorn::api
