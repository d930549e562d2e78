// One UI connection: the LOCAL_START handshake, then a read loop that hands every frame to a
// task of its own, and three forwarders that pass the core's broadcasts on as pushes.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>

#include "ipc/frame_io.h"
#include "ipc/session_host.h"

namespace vorn::api {

asio::awaitable<void> handle_client(UnixSocket socket, std::shared_ptr<SessionHost> host);

}  // namespace vorn::api
