// Frames on the local socket: a 4-byte big-endian length (at most 16,777,216 when read) and
// one encoded PbMessage.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>
#include <string>

#include <vorn/proto/VornAPI.pb.h>

#include "vorn/result.h"

namespace vorn::api {

using UnixSocket = asio::local::stream_protocol::socket;

struct ReadFailure {
  bool peer_closed = false;  // the stream ended before a frame began
  std::string text;
  std::string to_string() const { return text; }
};

// One frame, its body buffer grown as the bytes arrive. A cancelled read (a time limit) throws, as every wait of the runtime does.
asio::awaitable<Result<PbMessage, ReadFailure>> read_pb_message(UnixSocket& socket);

}  // namespace vorn::api
