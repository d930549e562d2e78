// The sending half of a QUIC stream.
//
// Operations wait while flow control or the peer's limits leave no room; the stream and
// the bytes passed must outlive the operation. Dropping the stream finishes it: what was
// written is still delivered, with the end of the stream (or, when the peer had stopped the
// stream, it is reset with the peer's code).
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "ferrule/connection_ref.h"
#include "ferrule/proto/bytes.h"
#include "ferrule/proto/stream_id.h"
#include "ferrule/stream_errors.h"
#include "vorn/result.h"

namespace vorn::async {
class Notify;
}

namespace ferrule {

class Waker;

class SendStream {
 public:
  SendStream(ConnectionRef conn, proto::StreamId id, bool is_0rtt);
  SendStream(SendStream&&) noexcept = default;
  SendStream& operator=(SendStream&&) noexcept;
  ~SendStream();

  proto::StreamId id() const { return id_; }

  // Takes what the limits allow of `data` now (at least one byte), waiting while they allow
  // none; the number of bytes taken.
  asio::awaitable<vorn::Result<size_t, WriteError>> write(std::span<const uint8_t> data);
  // All of `data`; an empty buffer returns at once.
  asio::awaitable<vorn::Result<void, WriteError>> write_all(std::span<const uint8_t> data);
  // All of `chunk`, without copying it.
  asio::awaitable<vorn::Result<void, WriteError>> write_chunk(proto::Bytes chunk);
  // Ends the stream after what was written. ClosedStream once finished or reset; success
  // when the peer had stopped the stream (there is nothing left to tell it).
  vorn::Result<void, ClosedStream> finish();

 private:
  // One write under the connection's lock: bytes taken (from `data`, or from the front of
  // `chunk`, which is advanced past them), or nothing when blocked (`waker` registered).
  vorn::Result<std::optional<size_t>, WriteError> write_step(std::span<const uint8_t> data,
                                                             proto::Bytes* chunk, const Waker& waker);
  const std::shared_ptr<vorn::async::Notify>& notifier();
  void drop();

  ConnectionRef conn_;
  proto::StreamId id_;
  bool is_0rtt_ = false;
  std::shared_ptr<vorn::async::Notify> wake_;  // this stream's writer, made on first wait
};

}  // namespace ferrule
