// One framed envelope on a QUIC stream of the link: a 4-byte big-endian length, then the
// encoded PbMessage. A failure because the connection was lost asks the link to reconnect
// (through `on_connection_lost`); a failure of the stream alone does not.
#pragma once

#include <asio/awaitable.hpp>
#include <functional>

#include <vorn/proto/VornAPI.pb.h>

#include "ferrule/recv_stream.h"
#include "ferrule/send_stream.h"
#include "link/link_error.h"
#include "vorn/result.h"

namespace vorn::api {

using ConnectionLostHook = std::function<void()>;

asio::awaitable<Result<void, LinkError>> write_message(ferrule::SendStream& send, const PbMessage& message,
                                                       const ConnectionLostHook& on_connection_lost);

// An answer of at most 10,485,760 bytes; a larger announced length stops the stream before
// any of its body is read.
asio::awaitable<Result<PbMessage, LinkError>> read_message(ferrule::RecvStream& recv,
                                                           const ConnectionLostHook& on_connection_lost);

}  // namespace vorn::api
