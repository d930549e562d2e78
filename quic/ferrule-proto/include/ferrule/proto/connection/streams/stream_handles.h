// Short-lived handles on one stream of a connection, made by `Connection::send_stream` and
// `Connection::recv_stream` for one operation under the connection's lock. They carry
// what the operation needs besides the streams state: the Data space's pending frames and
// whether the connection is closed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "ferrule/proto/bytes.h"
#include "ferrule/proto/connection/retransmits.h"
#include "ferrule/proto/connection/streams/streams_state.h"

namespace ferrule::proto {

class SendStream {
 public:
  SendStream(StreamsState& streams, StreamId id, Retransmits& pending, bool connection_closed)
      : streams_(streams), id_(id), pending_(pending), closed_(connection_closed) {}

  StreamId id() const { return id_; }
  vorn::Result<uint64_t, WriteError> write(std::span<const uint8_t> data) {
    return streams_.write(id_, data, closed_);
  }
  vorn::Result<Written, WriteError> write_chunks(std::span<Bytes> chunks) {
    return streams_.write_chunks(id_, chunks, closed_);
  }
  vorn::Result<void, FinishError> finish() { return streams_.finish(id_); }
  vorn::Result<void, ClosedStream> reset(VarInt error_code) {
    return streams_.reset(id_, error_code, pending_);
  }
  vorn::Result<void, ClosedStream> set_priority(int32_t priority) {
    return streams_.set_priority(id_, priority);
  }
  vorn::Result<int32_t, ClosedStream> priority() const { return streams_.priority(id_); }
  vorn::Result<std::optional<VarInt>, ClosedStream> stopped() const { return streams_.stopped(id_); }

 private:
  StreamsState& streams_;
  StreamId id_;
  Retransmits& pending_;
  bool closed_;
};

class RecvStream {
 public:
  RecvStream(StreamsState& streams, StreamId id, Retransmits& pending)
      : streams_(streams), id_(id), pending_(pending) {}

  StreamId id() const { return id_; }
  vorn::Result<Chunks, ReadableError> read(bool ordered) {
    return streams_.read(id_, ordered, pending_);
  }
  vorn::Result<void, ClosedStream> stop(VarInt error_code) {
    return streams_.stop(id_, error_code, pending_);
  }

 private:
  StreamsState& streams_;
  StreamId id_;
  Retransmits& pending_;
};

}  // namespace ferrule::proto
