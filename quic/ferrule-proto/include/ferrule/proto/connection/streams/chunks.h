// One read transaction on a receive stream: `StreamsState::read` starts it, `next` hands
// out data, `finalize` ends it and queues the flow-control credit the reading freed. It works
// on the stream's receive state in place, so nothing else may touch the streams state while
// it runs (the connection's lock covers both).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "ferrule/proto/connection/streams/assembler.h"
#include "ferrule/proto/connection/streams/stream_errors.h"
#include "ferrule/proto/stream_id.h"
#include "ferrule/proto/varint.h"
#include "vorn/result.h"

namespace ferrule::proto {

class Recv;
class StreamsState;
struct Retransmits;

class Chunks {
 public:
  Chunks(Chunks&& other) noexcept;
  Chunks& operator=(Chunks&&) = delete;
  Chunks(const Chunks&) = delete;
  // Finalizes a transaction the caller did not finalize.
  ~Chunks();

  // The next chunk of at most `max_length` bytes; nothing at the end of the stream (which
  // releases it); Blocked when no data is there yet; Reset when the peer reset the stream
  // (which releases it).
  vorn::Result<std::optional<Chunk>, ReadError> next(size_t max_length);

  // Ends the transaction: the stream goes back (unless it ended) and MAX_STREAMS,
  // MAX_STREAM_DATA and MAX_DATA frames that became due are queued in `pending`. Returns
  // whether a packet should be sent for them; later calls do nothing and return false.
  bool finalize();

  // Bytes handed out by this transaction.
  uint64_t bytes_read() const { return read_; }

 private:
  friend class StreamsState;
  enum class State { kReadable, kReset, kFinished, kFinalized };
  Chunks(StreamsState& streams, Retransmits& pending, StreamId id, bool ordered, Recv* recv);

  StreamsState* streams_;
  Retransmits* pending_;
  StreamId id_;
  bool ordered_;
  State state_ = State::kReadable;
  Recv* recv_ = nullptr;        // while kReadable; owned by the streams state
  VarInt reset_code_;           // kReset
  uint64_t read_ = 0;
};

}  // namespace ferrule::proto
