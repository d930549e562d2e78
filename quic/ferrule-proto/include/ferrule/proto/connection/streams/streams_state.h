// All streams of one connection (RFC 9000 §2-4): which may exist, their send and receive
// halves, flow control at stream and connection level, stream limits, and the queue of
// streams with data to send.
//
// Four kinds of callers use it, all under the connection's lock:
//   - the application, through the connection's stream handles (stream_handles.h): open,
//     accept, write, finish, reset, read, stop;
//   - the receive path, for every stream-related frame (`received_*`), and once after each
//     1-RTT packet (`queue_max_stream_id`);
//   - packet filling and loss recovery, through the StreamSource interface;
//   - the handshake: the peer's transport parameters, a Retry, a rejected 0-RTT.
//
// Peer input never aborts: violations come back as transport errors that close the
// connection, with the codes and texts of RFC 9000 §19-20 the peer will see.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "ferrule/proto/bytes.h"
#include "ferrule/proto/config.h"
#include "ferrule/proto/connection/events.h"
#include "ferrule/proto/connection/stream_source.h"
#include "ferrule/proto/connection/streams/chunks.h"
#include "ferrule/proto/connection/streams/pending_streams.h"
#include "ferrule/proto/connection/streams/stream_errors.h"
#include "ferrule/proto/frame.h"
#include "ferrule/proto/side.h"
#include "ferrule/proto/stream_id.h"
#include "ferrule/proto/transport_error.h"
#include "ferrule/proto/transport_parameters.h"
#include "ferrule/proto/varint.h"
#include "vorn/result.h"

namespace ferrule::proto {

class Send;
class Recv;

// What one write took from the caller's chunks.
struct Written {
  uint64_t bytes = 0;
  size_t chunks = 0;  // chunks taken whole
  friend bool operator==(const Written&, const Written&) = default;
};

// The local limits: how many peer streams may be open at once and the receive windows.
struct StreamsLimits {
  uint64_t max_remote_bi = 100;
  uint64_t max_remote_uni = 100;
  uint64_t send_window = 10'000'000;
  uint64_t receive_window = VarInt::kMaxValue;  // connection level
  uint64_t stream_receive_window = 1'250'000;

  static StreamsLimits from_config(const TransportConfig& config);
};

class StreamsState final : public StreamSource {
 public:
  StreamsState(Side side, const StreamsLimits& limits);
  ~StreamsState() override;
  StreamsState(const StreamsState&) = delete;
  StreamsState& operator=(const StreamsState&) = delete;

  // ==== Handshake ========================================================================

  // The peer's transport parameters (or those remembered for 0-RTT): stream limits,
  // initial flow-control credit.
  void set_params(const TransportParameters& params);
  // The server refused our 0-RTT data: every stream we opened is forgotten and stream
  // numbering starts again at 0.
  void zero_rtt_rejected();
  // After a Retry: everything written so far is sent again from the start.
  void retransmit_all_for_0rtt();

  // ==== Application (usually through stream_handles.h) ===================================

  // A new stream of ours; nothing while the peer's limit for `dir` is reached. The caller
  // refuses to open streams on a closed connection.
  std::optional<StreamId> open(Dir dir);
  // The next stream the peer opened that was not handed out yet.
  std::optional<StreamId> accept(Dir dir);

  // Takes what the flow-control limits allow of `data` (copied). Blocked when nothing can
  // be taken now or `connection_closed`; Stopped after the peer's STOP_SENDING;
  // ClosedStream for a stream that cannot be written.
  vorn::Result<uint64_t, WriteError> write(StreamId id, std::span<const uint8_t> data,
                                           bool connection_closed);
  // The same without copying: takes whole chunks and a front part of the next one, which
  // is advanced past what was taken.
  vorn::Result<Written, WriteError> write_chunks(StreamId id, std::span<Bytes> chunks,
                                                 bool connection_closed);
  // Ends the stream after the data written; the FIN goes out with the last STREAM frame.
  vorn::Result<void, FinishError> finish(StreamId id);
  // Abandons sending: queues RESET_STREAM with `error_code`; unsent data is dropped.
  vorn::Result<void, ClosedStream> reset(StreamId id, VarInt error_code, Retransmits& pending);
  vorn::Result<void, ClosedStream> set_priority(StreamId id, int32_t priority);
  vorn::Result<int32_t, ClosedStream> priority(StreamId id) const;
  // The code of the peer's STOP_SENDING, if one arrived.
  vorn::Result<std::optional<VarInt>, ClosedStream> stopped(StreamId id) const;

  // Starts a read transaction. ClosedStream when the stream is unknown or stopped;
  // IllegalOrderedRead for an ordered read after unordered ones.
  vorn::Result<Chunks, ReadableError> read(StreamId id, bool ordered, Retransmits& pending);
  // Tells the peer to stop sending (STOP_SENDING with `error_code`) and discards what
  // arrives from now on. ClosedStream when unknown or already stopped.
  vorn::Result<void, ClosedStream> stop(StreamId id, VarInt error_code, Retransmits& pending);

  // ==== Frames from the peer =============================================================
  // Those returning `bool`: true when MAX_DATA became due (set the Data space's
  // `max_data_due`).

  vorn::Result<bool, TransportError> received_stream(const frame::Stream& frame, size_t payload_len);
  vorn::Result<bool, TransportError> received_reset(const frame::ResetStream& frame);
  vorn::Result<void, TransportError> received_stop_sending(StreamId id, VarInt error_code);
  void received_max_data(uint64_t value);
  vorn::Result<void, TransportError> received_max_stream_data(StreamId id, uint64_t value);
  vorn::Result<void, TransportError> received_max_streams(Dir dir, uint64_t count);
  void received_data_blocked(uint64_t limit);
  vorn::Result<void, TransportError> received_stream_data_blocked(StreamId id, uint64_t limit);
  vorn::Result<void, TransportError> received_streams_blocked(Dir dir, uint64_t limit);

  // Whether the peer may send on `id` at all: STREAM_STATE_ERROR for our unidirectional or
  // unopened streams, STREAM_LIMIT_ERROR beyond the streams we permit.
  vorn::Result<void, TransportError> validate_receive_id(StreamId id) const;
  // Queues MAX_STREAMS where enough streams were permitted since the last one; returns
  // whether any is due.
  bool queue_max_stream_id(Retransmits& pending);

  // ==== Events and counters ==============================================================

  // The next stream event for the application.
  std::optional<StreamEvent> poll();

  Side side() const { return side_; }
  // Connection-level send credit: the peer's limit, what was written against it, what is
  // not yet acknowledged, and our bound for the latter.
  uint64_t max_data() const { return max_data_; }
  uint64_t data_sent() const { return data_sent_; }
  uint64_t unacked() const { return unacked_; }
  uint64_t send_window() const { return send_window_; }
  // What the next write may take at most at connection level.
  uint64_t write_limit() const;
  // Open send halves (ours and accepted peer bidirectional streams).
  uint64_t send_streams() const { return send_stream_count_; }
  // Receive side: the limit we granted the peer and the sum of the highest offsets seen.
  uint64_t local_max_data() const { return local_max_data_; }
  uint64_t data_received() const { return data_received_; }
  // Peer streams of `dir` we permit in total (the value MAX_STREAMS carries).
  uint64_t remote_limit(Dir dir) const { return remote_limit_[idx(dir)]; }
  // Streams of `dir` the peer lets us open in total.
  uint64_t peer_stream_limit(Dir dir) const { return peer_stream_limit_[idx(dir)]; }

  // ==== StreamSource (packet filling, loss recovery) =====================================

  bool can_send_stream_data() const override;
  bool can_send_flow_control(StreamId id) const override;
  bool data_blocked_pending() const override { return data_blocked_pending_.has_value(); }
  void write_control_frames(std::vector<uint8_t>& buf, size_t max_size, Retransmits& pending,
                            ThinRetransmits& sent, FrameStats& stats) override;
  void write_stream_frames(std::vector<uint8_t>& buf, size_t max_size, bool fair,
                           StreamMetaVec& parts, FrameStats& stats) override;
  void on_stream_frame_acked(const StreamMeta& part) override;
  void on_reset_acked(StreamId id) override;
  void on_stream_frame_lost(const StreamMeta& part) override;

 private:
  friend class Chunks;
  enum class Half { kSend, kRecv };
  class WriteSource;

  static constexpr size_t idx(Dir d) { return static_cast<size_t>(d); }
  bool is_local(StreamId id) const { return id.initiator() == side_; }

  vorn::Result<Written, WriteError> write_source(StreamId id, WriteSource& source,
                                                 bool connection_closed);
  // Registers a stream that may now be used: both halves for a bidirectional stream, the
  // one half that exists for a unidirectional one.
  void insert(bool remote, StreamId id);
  // The send half, created on first use; null when the stream has no send half (any more).
  Send* send_half(StreamId id);
  const Send* send_half_if_created(StreamId id) const;
  // The receive half, created on first use; null when there is none (any more).
  Recv* recv_half(StreamId id);
  // The peer's initial stream limit for a new send half.
  uint64_t initial_send_limit(StreamId id) const;
  // The peer sent something on `id`: a new peer stream becomes acceptable; otherwise the
  // reader may learn of new data.
  void on_stream_frame(bool notify_readable, StreamId id);
  // Queues Readable for `id` unless it is the event queued last.
  void push_readable(StreamId id);
  // Gives discarded or read bytes back as connection credit; returns whether MAX_DATA is due.
  bool add_read_credits(uint64_t credits);
  // A receive half is done: it leaves the map and its state goes back to the pool.
  void stream_recv_freed(StreamId id);
  // A half was removed from its map; a fully closed peer stream makes room for a new one.
  void stream_freed(StreamId id, Half half);
  void remove_send(StreamId id);

  Side side_;
  std::unordered_map<StreamId, std::unique_ptr<Send>> send_;
  std::unordered_map<StreamId, std::unique_ptr<Recv>> recv_;
  // The receive half recv_half() found last; forgotten when that half leaves `recv_`.
  StreamId last_recv_id_;
  Recv* last_recv_ = nullptr;
  std::vector<std::unique_ptr<Recv>> free_recv_;

  std::array<uint64_t, 2> next_index_{};          // our next stream per direction
  std::array<uint64_t, 2> peer_stream_limit_{};   // streams the peer lets us open
  std::array<uint64_t, 2> remote_limit_{};        // peer streams we permit (cumulative)
  std::array<uint64_t, 2> sent_remote_limit_{};   // ... as last sent in MAX_STREAMS
  std::array<uint64_t, 2> allocated_remote_{};    // permitted and not yet fully closed
  std::array<uint64_t, 2> remote_concurrency_{};  // wanted number of open peer streams
  std::array<uint64_t, 2> next_remote_index_{};   // lowest peer index not yet opened
  std::array<uint64_t, 2> next_reported_remote_{};
  std::array<bool, 2> remote_opened_{};
  uint64_t send_stream_count_ = 0;

  PendingStreamsQueue pending_;
  std::deque<StreamEvent> events_;
  std::vector<StreamId> connection_blocked_;

  // Sending, connection level.
  uint64_t max_data_ = 0;
  uint64_t data_sent_ = 0;
  uint64_t unacked_ = 0;
  uint64_t send_window_;
  // DATA_BLOCKED: the limit to announce, and the one announced last.
  std::optional<uint64_t> data_blocked_pending_;
  std::optional<uint64_t> data_blocked_sent_;

  // Receiving, connection level.
  uint64_t receive_window_;
  uint64_t local_max_data_;
  uint64_t sent_max_data_;
  uint64_t data_received_ = 0;
  uint64_t stream_receive_window_;

  // The peer's initial per-stream limits (named from its point of view).
  uint64_t initial_max_stream_data_bidi_local_ = 0;
  uint64_t initial_max_stream_data_bidi_remote_ = 0;
  uint64_t initial_max_stream_data_uni_ = 0;
};

}  // namespace ferrule::proto
