// The application's operations on streams: writing, finishing, resetting, reading and
// stopping.
#include <algorithm>
#include <utility>

#include "ferrule/proto/connection/retransmits.h"
#include "ferrule/proto/connection/streams/streams_state.h"
#include "recv.h"
#include "send.h"
#include "vorn/oslog/log.h"

namespace ferrule::proto {

namespace {
constexpr std::string_view kLog = "ferrule_proto::streams";
}  // namespace

// Where a write takes its bytes from: a borrowed slice (copied) or owned chunks (shared).
class StreamsState::WriteSource {
 public:
  explicit WriteSource(std::span<const uint8_t> slice) : slice_(slice) {}
  explicit WriteSource(std::span<Bytes> chunks) : chunks_(chunks), is_chunks_(true) {}

  // Appends up to `limit` bytes to `buffer`.
  Written take(uint64_t limit, SendBuffer& buffer) {
    Written w;
    if (!is_chunks_) {
      // A slice is copied once into one new segment, capped at limit.
      const size_t n = static_cast<size_t>(std::min<uint64_t>(limit, slice_.size()));
      if (n > 0) buffer.write(Bytes::copy_from(slice_.first(n)));
      w.bytes = n;
      return w;
    }
    for (Bytes& chunk : chunks_) {
      // The loop stops once limit is reached exactly. w.chunks counts only the chunks taken whole.
      if (w.bytes == limit) break;
      const uint64_t room = limit - w.bytes;
      if (chunk.size() <= room) {
        w.bytes += chunk.size();
        buffer.write(std::move(chunk));
        // A whole chunk is moved into the buffer without a copy and left empty in the caller's
        // span, which marks it as consumed.
        chunk = Bytes();
        ++w.chunks;
      } else {
        const size_t n = static_cast<size_t>(room);
        // A chunk larger than the room left is split: its first n bytes go to the buffer and the
        // rest stays with the caller, uncounted in w.chunks. Example: limit 10 with chunks of 6
        // and 8 bytes gives bytes 10 and chunks 1, and the second chunk keeps 4 bytes.
        buffer.write(chunk.split_to(n));
        w.bytes += n;
        break;
      }
    }
    return w;
  }

 private:
  std::span<const uint8_t> slice_;
  std::span<Bytes> chunks_;
  bool is_chunks_ = false;
};

// ---- Sending -----------------------------------------------------------------------------

vorn::Result<uint64_t, WriteError> StreamsState::write(StreamId id, std::span<const uint8_t> data,
                                                       bool connection_closed) {
  WriteSource source(data);
  // The slice form keeps only the byte count of the result.
  auto w = write_source(id, source, connection_closed);
  if (!w) return vorn::err(w.error());
  return w->bytes;
}

vorn::Result<Written, WriteError> StreamsState::write_chunks(StreamId id, std::span<Bytes> chunks,
                                                             bool connection_closed) {
  WriteSource source(chunks);
  return write_source(id, source, connection_closed);
}

vorn::Result<Written, WriteError> StreamsState::write_source(StreamId id, WriteSource& source,
                                                             bool connection_closed) {
  // A closed connection reports blocked, not closed_stream.
  if (connection_closed) return vorn::err(WriteError::blocked());
  const uint64_t limit = write_limit();
  Send* s = send_half(id);
  if (s == nullptr) return vorn::err(WriteError::closed_stream());
  // No connection-level room: connection_blocked keeps the stream listed at most once in
  // connection_blocked_. This is checked before the stream's own state, so a stream that is not
  // writable is listed too.
  if (limit == 0) {
    VLOG_TRACE(kLog, "write blocked by connection-level flow control or congestion on {}",
               id.to_string());
    if (!s->connection_blocked) {
      s->connection_blocked = true;
      connection_blocked_.push_back(id);
    }
    // Blocked by the peer's limit (not just our own send window): tell it, once per limit.
    if (data_sent_ >= max_data_ && data_blocked_sent_ != max_data_) data_blocked_pending_ = max_data_;
    return vorn::err(WriteError::blocked());
  }
  if (!s->is_writable()) return vorn::err(WriteError::closed_stream());
  if (s->stop_reason) return vorn::err(WriteError::stopped(*s->stop_reason));
  // The write takes the smaller of the connection room and the stream's credit. Example: limit 100
  // and budget 30 allow at most 30 bytes.
  const uint64_t budget = s->budget();
  if (budget == 0) return vorn::err(WriteError::blocked());

  // The stream is queued only when it goes from idle to pending. push_pending does not remove
  // duplicates, so queuing a pending stream again would add a second heap entry.
  const bool was_pending = s->is_pending();
  const Written w = source.take(std::min(limit, budget), s->buffer);
  // Both counters grow at write time, not when the bytes go out, so buffered data already counts
  // against the peer's limit and the send window.
  data_sent_ += w.bytes;
  unacked_ += w.bytes;
  VLOG_TRACE(kLog, "wrote {} bytes on {}", w.bytes, id.to_string());
  if (!was_pending && s->is_pending()) pending_.push_pending(id, s->priority);
  return w;
}

vorn::Result<void, FinishError> StreamsState::finish(StreamId id) {
  Send* s = send_half(id);
  if (s == nullptr) return vorn::err(FinishError::closed_stream());
  // The stop check comes first, so a stopped stream reports its code and not closed_stream.
  if (s->stop_reason) return vorn::err(FinishError::stopped(*s->stop_reason));
  if (s->state != Send::State::kReady) return vorn::err(FinishError::closed_stream());
  const bool was_pending = s->is_pending();
  // The FIN is queued even with no data left; was_pending prevents a second queue entry.
  s->state = Send::State::kDataSent;
  s->fin_pending = true;
  if (!was_pending) pending_.push_pending(id, s->priority);
  return {};
}

vorn::Result<void, ClosedStream> StreamsState::reset(StreamId id, VarInt error_code,
                                                     Retransmits& pending) {
  Send* s = send_half(id);
  if (s == nullptr || s->is_reset()) return vorn::err(ClosedStream{});
  // What will never be sent or acknowledged no longer holds the send window.
  unacked_ -= std::min(unacked_, s->buffer.unacked());
  s->buffer.clear_data();
  s->state = Send::State::kResetSent;
  // With the data cleared and fin_pending off, is_pending() is false: only the RESET_STREAM queued
  // next will go out.
  s->fin_pending = false;
  pending.resets_due.emplace_back(id, error_code);
  return {};
}

vorn::Result<void, ClosedStream> StreamsState::set_priority(StreamId id, int32_t priority) {
  Send* s = send_half(id);
  if (s == nullptr) return vorn::err(ClosedStream{});
  s->priority = priority;
  return {};
}

vorn::Result<int32_t, ClosedStream> StreamsState::priority(StreamId id) const {
  auto it = send_.find(id);
  if (it == send_.end()) return vorn::err(ClosedStream{});
  // An entry with a null Send reports priority 0; a missing entry counts as a closed stream.
  return it->second ? it->second->priority : 0;
}

vorn::Result<std::optional<VarInt>, ClosedStream> StreamsState::stopped(StreamId id) const {
  auto it = send_.find(id);
  if (it == send_.end()) return vorn::err(ClosedStream{});
  // As in priority(), a null Send counts as not stopped.
  if (!it->second) return std::optional<VarInt>();
  return it->second->stop_reason;
}

// ---- Receiving ---------------------------------------------------------------------------

vorn::Result<Chunks, ReadableError> StreamsState::read(StreamId id, bool ordered,
                                                       Retransmits& pending) {
  Recv* rs = recv_half(id);
  if (rs == nullptr || rs->stopped) return vorn::err(ReadableError{ReadableError::Kind::kClosedStream});
  // Fails when this read's ordering can't follow the reads before it, as for an ordered read after
  // an unordered one.
  if (!rs->assembler.ensure_ordering(ordered)) {
    return vorn::err(ReadableError{ReadableError::Kind::kIllegalOrderedRead});
  }
  // The transaction keeps the Recv pointer. Credit and MAX_STREAM_DATA are worked out when it is
  // finalized.
  return Chunks(*this, pending, id, ordered, rs);
}

vorn::Result<void, ClosedStream> StreamsState::stop(StreamId id, VarInt error_code,
                                                    Retransmits& pending) {
  Recv* rs = recv_half(id);
  if (rs == nullptr) return vorn::err(ClosedStream{});
  auto stopped = rs->stop();
  if (!stopped) return vorn::err(stopped.error());
  const auto [credits, send_stop] = *stopped;
  // send_stop is false once the peer has reset, so no STOP_SENDING is queued.
  if (send_stop) pending.stop_sendings_due.push_back(frame::StopSending{id, error_code});
  // A stream whose final size is unknown stays until its FIN or reset arrives, so that the
  // bytes still on their way can be counted and given back as connection credit.
  if (!rs->final_offset_unknown()) stream_recv_freed(id);
  // credits are the bytes received up to end but never read; stop() works them out.
  if (add_read_credits(credits)) pending.max_data_due = true;
  queue_max_stream_id(pending);
  return {};
}

// ---- Read transactions -------------------------------------------------------------------

Chunks::Chunks(StreamsState& streams, Retransmits& pending, StreamId id, bool ordered, Recv* recv)
    : streams_(&streams), pending_(&pending), id_(id), ordered_(ordered), recv_(recv) {}

// The moved-from object is marked finalized and loses its Recv, so only the new owner gives back
// credit.
Chunks::Chunks(Chunks&& o) noexcept
    : streams_(o.streams_),
      pending_(o.pending_),
      id_(o.id_),
      ordered_(o.ordered_),
      state_(o.state_),
      recv_(std::exchange(o.recv_, nullptr)),
      reset_code_(o.reset_code_),
      read_(o.read_) {
  o.state_ = State::kFinalized;
}

// A transaction dropped without finalize() still returns its credit here.
Chunks::~Chunks() { finalize(); }

vorn::Result<std::optional<Chunk>, ReadError> Chunks::next(size_t max_length) {
  switch (state_) {
    case State::kReset:
      return vorn::err(ReadError::reset(reset_code_));
    case State::kFinished:
      return std::optional<Chunk>();
    case State::kFinalized:
      VLOG_ERROR(kLog, "read from a finalized read transaction on {}", id_.to_string());
      return std::optional<Chunk>();
    case State::kReadable:
      break;
  }
  Recv& rs = *recv_;
  // Buffered data is handed out first. A reset or the end is reported only once nothing readable
  // remains.
  if (std::optional<Chunk> chunk = rs.assembler.read(max_length, ordered_)) {
    read_ += chunk->bytes.size();
    return chunk;
  }
  // On a reset recv_ is dropped and the half is freed. State kReset then makes finalize skip
  // MAX_STREAM_DATA.
  if (rs.reset_code) {
    reset_code_ = *rs.reset_code;
    state_ = State::kReset;
    recv_ = nullptr;
    streams_->stream_recv_freed(id_);
    return vorn::err(ReadError::reset(reset_code_));
  }
  // The end needs the final size known, every byte up to it received and every byte read. Example:
  // final_size 100, end 100 and bytes_read 100.
  if (rs.final_size && *rs.final_size == rs.end && rs.assembler.bytes_read() == rs.end) {
    state_ = State::kFinished;
    recv_ = nullptr;
    streams_->stream_recv_freed(id_);
    return std::optional<Chunk>();
  }
  // Nothing can change while this transaction holds the stream, so retrying only comes
  // back here.
  return vorn::err(ReadError::blocked());
}

// Runs only once. It returns whether it queued any frame to transmit.
bool Chunks::finalize() {
  if (state_ == State::kFinalized) return false;
  const State was = state_;
  state_ = State::kFinalized;

  bool should_transmit = streams_->queue_max_stream_id(*pending_);
  if (was == State::kReadable) {
    // Only a still-readable transaction checks MAX_STREAM_DATA, because a reset or finished one
    // has freed its half and cleared recv_.
    const auto [limit, due] = recv_->max_stream_data(streams_->stream_receive_window_);
    (void)limit;
    // Example: window 800, 500 bytes read and 1200 announced. The limit of 1300 is 100 above the
    // announced one, which is window / 8, so an update is due.
    if (due) {
      pending_->stream_credit_due.insert(id_);
      should_transmit = true;
    }
    recv_ = nullptr;
  }
  // The bytes read in this transaction are given back as connection credit whatever state it ended
  // in.
  if (streams_->add_read_credits(read_)) {
    pending_->max_data_due = true;
    should_transmit = true;
  }
  return should_transmit;
}

}  // namespace ferrule::proto
