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
#include "ipc/line_quota.h"

namespace vorn::api {

// Whether a request of `type` is forwarded to the server and waits there for its answer (the
// local types, the statistics report and read receipts are not).
bool forwarded(int type);

// `charge` holds what the message holds of the connection's shares until the handling ends; a
// forwarded request waits in it for its turn. `lines` bounds the connection's failure lines.
asio::awaitable<void> handle_message(PbMessage message, std::shared_ptr<ConnectionWriter> writer,
                                     std::shared_ptr<VornAPI> core, FrameCharge& charge, LineQuota& lines);

// The error reply to a request that was refused unparsed (`why`), with its type and id.
asio::awaitable<void> refuse_request(int type, std::string request_id, std::string why,
                                     std::shared_ptr<ConnectionWriter> writer, LineQuota& lines);

}  // namespace vorn::api
