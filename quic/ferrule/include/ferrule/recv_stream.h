// The receiving half of a QUIC stream.
//
// Reads wait until data, the end of the stream or an error is there; the stream and the
// buffers passed must outlive the operation. Once the peer reset the stream, every read
// reports the reset (never a clean end). Dropping the stream before its end asks the peer to
// stop sending (STOP_SENDING, code 0).
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "ferrule/connection_ref.h"
#include "ferrule/proto/connection/streams/assembler.h"
#include "ferrule/proto/stream_id.h"
#include "ferrule/proto/varint.h"
#include "ferrule/stream_errors.h"
#include "vorn/result.h"

namespace vorn::async {
class Notify;
}

namespace ferrule {

class Waker;

using proto::Chunk;

class RecvStream {
 public:
  RecvStream(ConnectionRef conn, proto::StreamId id, bool is_0rtt);
  RecvStream(RecvStream&&) noexcept = default;
  RecvStream& operator=(RecvStream&&) noexcept;
  ~RecvStream();

  proto::StreamId id() const { return id_; }

  // The next piece of at most `max_length` bytes, shared with the received packet (no copy).
  // `ordered`: in stream order; otherwise whatever arrived, with its offset (a stream read
  // unordered once cannot be read ordered again). Nothing: the stream ended and all of it
  // was read.
  asio::awaitable<vorn::Result<std::optional<Chunk>, ReadError>> read_chunk(
      size_t max_length = std::numeric_limits<size_t>::max(), bool ordered = true);
  // Fills all of `buf` with stream data in order.
  asio::awaitable<vorn::Result<void, ReadExactError>> read_exact(std::span<uint8_t> buf);
  // Every byte up to the end of the stream; TooLong as soon as the data received spans more
  // than `size_limit` bytes.
  asio::awaitable<vorn::Result<std::vector<uint8_t>, ReadToEndError>> read_to_end(size_t size_limit);
  // Asks the peer to stop sending (STOP_SENDING with `error_code`); what still arrives is
  // discarded.
  vorn::Result<void, ClosedStream> stop(VarInt error_code);

 private:
  enum class Step : uint8_t { kData, kEnd, kBlocked };
  // One read transaction under the connection's lock. With `chunk`, takes one chunk of at
  // most `max_length` bytes into it; otherwise copies what is there into `fill` from
  // `*filled` on. Blocked: `waker` is registered as the stream's reader.
  vorn::Result<Step, ReadError> read_step(size_t max_length, bool ordered, std::optional<Chunk>* chunk,
                                          std::span<uint8_t> fill, size_t* filled, const Waker& waker);
  const std::shared_ptr<vorn::async::Notify>& notifier();
  void drop();

  ConnectionRef conn_;
  proto::StreamId id_;
  bool is_0rtt_ = false;
  // Read to the end, stopped locally, or reset by the peer: no need to touch the connection.
  bool all_data_read_ = false;
  // The peer's reset, reported by this and every later read.
  std::optional<VarInt> reset_;
  std::shared_ptr<vorn::async::Notify> wake_;  // this stream's reader, made on first wait
};

}  // namespace ferrule
