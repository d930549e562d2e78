// What the service does with each frame a UI sends after its LOCAL_START: the local types
// are handled here, the statistics report (completed with the VPN status and latencies) and
// read receipts go to the server without waiting, everything else is forwarded and its
// answer, or an error reply with the request's type and id, written back.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>

#include <vorn/proto/VornAPI.pb.h>

#include "core/vorn_api.h"
#include "ipc/connection_writer.h"
#include "ipc/frame_budget.h"

namespace vorn::api {

// `charge` holds what the message holds of the connection's shares until the handling ends; a
// forwarded request waits in it for its turn.
asio::awaitable<void> handle_message(PbMessage message, std::shared_ptr<ConnectionWriter> writer,
                                     std::shared_ptr<VornAPI> core, FrameCharge& charge);

}  // namespace vorn::api
