// Frames on the local socket: a 4-byte big-endian length (at most 16,777,216 when read) and
// one encoded PbMessage.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>
#include <cstdint>
#include <span>
#include <string>

#include <vorn/proto/VornAPI.pb.h>

#include "vorn/result.h"
#include "vorn/wire/frame.h"

namespace vorn::api {

using UnixSocket = asio::local::stream_protocol::socket;

struct ReadFailure {
  bool peer_closed = false;  // the stream ended before a frame began
  std::string text;
  std::string to_string() const { return text; }
};

// A cancelled read (a time limit) throws, as every wait of the runtime does.

// The body length the next frame's header announces; a length over the limit fails without
// anything of the body read.
asio::awaitable<Result<std::uint32_t, ReadFailure>> read_frame_header(UnixSocket& socket);
// The body of `size` bytes, its buffer grown as the bytes arrive.
asio::awaitable<Result<wire::Bytes, ReadFailure>> read_frame_bytes(UnixSocket& socket, std::uint32_t size);
// The same, decoded.
asio::awaitable<Result<PbMessage, ReadFailure>> read_frame_body(UnixSocket& socket, std::uint32_t size);
// A body that does not decode, as a read failure.
Result<PbMessage, ReadFailure> decode_frame(std::span<const std::uint8_t> body);
// Both in one.
asio::awaitable<Result<PbMessage, ReadFailure>> read_pb_message(UnixSocket& socket);

}  // namespace vorn::api
