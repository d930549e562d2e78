// Stream-related frames from the peer.
#include <algorithm>

#include "ferrule/proto/connection/streams/streams_state.h"
#include "recv.h"
#include "send.h"
#include "vorn/oslog/log.h"

namespace ferrule::proto {

namespace {
constexpr std::string_view kLog = "ferrule_proto::streams";
// Stream counts above 2^60 are rejected below as a frame encoding error.
constexpr uint64_t kMaxStreamCount = uint64_t{1} << 60;

// Clamps at UINT64_MAX instead of wrapping.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
}  // namespace

vorn::Result<bool, TransportError> StreamsState::received_stream(const frame::Stream& frame,
                                                                 size_t payload_len) {
  const StreamId id = frame.id;
  // The ID is checked first, so a frame for a stream that may not exist is an error, not a silent
  // drop.
  if (auto valid = validate_receive_id(id); !valid) {
    VLOG_DEBUG(kLog, "received illegal STREAM frame");
    return vorn::err(std::move(valid).error());
  }
  Recv* rs = recv_half(id);
  // No receive half means the stream was freed; its frames are dropped with no credit to send.
  if (rs == nullptr) {
    VLOG_TRACE(kLog, "dropping frame for closed stream");
    return false;
  }
  if (!rs->is_receiving()) {
    VLOG_TRACE(kLog, "dropping frame for finished stream");
    return false;
  }
  // ingest checks the final size and both the stream and connection limits against data_received_
  // before it takes the data.
  auto new_bytes = rs->ingest(frame, payload_len, data_received_, local_max_data_);
  if (!new_bytes) return vorn::err(std::move(new_bytes).error());
  // Only bytes past the previous end count, so data sent again is not counted twice. Example: with
  // end 100, a frame covering [80, 150) adds 50.
  data_received_ = saturating_add(data_received_, *new_bytes);

  if (!rs->stopped) {
    // The data waits for the reader; credit returns when it is read, so nothing is due yet.
    on_stream_frame(true, id);
    return false;
  }
  // Stopped: the data is dropped, so its credit goes back at once; with the final size
  // known nothing more is expected.
  if (frame.fin) {
    stream_recv_freed(id);
  }
  // True when the credit given back makes a MAX_DATA update due.
  return add_read_credits(*new_bytes);
}

vorn::Result<bool, TransportError> StreamsState::received_reset(const frame::ResetStream& frame) {
  const StreamId id = frame.id;
  if (auto valid = validate_receive_id(id); !valid) {
    VLOG_DEBUG(kLog, "received illegal RESET_STREAM");
    return vorn::err(std::move(valid).error());
  }
  Recv* rs = recv_half(id);
  if (rs == nullptr) return false;
  // Read before reset() clears the reassembler, because the credit worked out below depends on
  // them.
  const uint64_t bytes_read = rs->assembler.bytes_read();
  const uint64_t end = rs->end;
  const bool stopped = rs->stopped;
  auto fresh = rs->reset(frame.error_code, frame.final_offset, data_received_, local_max_data_);
  if (!fresh) return vorn::err(std::move(fresh).error());
  // A repeated RESET_STREAM changes nothing.
  if (!*fresh) return false;

  if (stopped) {
    // Nobody reads a stopped stream: it is done now.
    stream_recv_freed(id);
  }
  on_stream_frame(!stopped, id);

  const uint64_t final_size = frame.final_offset;
  // If every byte up to the final size was read, end equals it as well and neither counter
  // changes.
  if (bytes_read == final_size) return false;
  // reset() rejected any final size below end, so this cannot wrap.
  data_received_ = saturating_add(data_received_, final_size - end);
  // The unread bytes will never be read, so they are given back now. A stopped stream gave
  // back what it held up to its end when it was stopped; only the rest is new.
  const uint64_t credits = stopped ? final_size - end : final_size - bytes_read;
  return add_read_credits(credits);
}

vorn::Result<void, TransportError> StreamsState::received_stop_sending(StreamId id, VarInt error_code) {
  // Checks the ID's direction and then whether it was opened (local) or allowed (peer), before any
  // lookup.
  if (!is_local(id) && id.dir() == Dir::kUni) {
    VLOG_DEBUG(kLog, "got STOP_SENDING on recv-only {}", id.to_string());
    return vorn::err(TransportError::stream_state_error("STOP_SENDING on recv-only stream"));
  }
  if (is_local(id) && id.index() >= next_index_[idx(id.dir())]) {
    return vorn::err(TransportError::stream_state_error("STOP_SENDING on unopened stream"));
  }
  if (!is_local(id) && id.index() >= remote_limit_[idx(id.dir())]) {
    return vorn::err(TransportError(Code::kStreamLimitError, ""));
  }
  Send* s = send_half(id);
  // A stream that is already gone ignores the frame.
  if (s == nullptr) return {};
  // Only the first STOP_SENDING records a code and raises an event.
  if (s->stop_reason) return {};
  s->stop_reason = error_code;
  events_.push_back(stream_event::Stopped{id, error_code});
  on_stream_frame(false, id);
  return {};
}

void StreamsState::received_max_data(uint64_t value) {
  // A limit only rises. A pending DATA_BLOCKED for the old limit is dropped.
  if (value <= max_data_) return;
  max_data_ = value;
  data_blocked_pending_.reset();
}

vorn::Result<void, TransportError> StreamsState::received_max_stream_data(StreamId id, uint64_t value) {
  if (!is_local(id) && id.dir() == Dir::kUni) {
    VLOG_DEBUG(kLog, "got MAX_STREAM_DATA on recv-only {}", id.to_string());
    return vorn::err(TransportError::stream_state_error("MAX_STREAM_DATA on recv-only stream"));
  }
  if (!is_local(id) && id.index() >= remote_limit_[idx(id.dir())]) {
    return vorn::err(TransportError(Code::kStreamLimitError, ""));
  }
  // Taken before the limit is raised, to decide whether a writer can go on at once.
  const uint64_t limit = write_limit();
  if (Send* s = send_half(id)) {
    // True only when the stream was blocked exactly at its old limit. With connection room the
    // writer is told; without room the stream waits in connection_blocked_.
    if (s->increase_max_data(value)) {
      if (limit > 0) {
        events_.push_back(stream_event::Writable{id});
      } else if (!s->connection_blocked) {
        s->connection_blocked = true;
        connection_blocked_.push_back(id);
      }
    }
  } else if (is_local(id) && id.index() >= next_index_[idx(id.dir())]) {
    VLOG_DEBUG(kLog, "got MAX_STREAM_DATA on unopened {}", id.to_string());
    return vorn::err(TransportError::stream_state_error("MAX_STREAM_DATA on unopened stream"));
  }
  on_stream_frame(false, id);
  return {};
}

vorn::Result<void, TransportError> StreamsState::received_max_streams(Dir dir, uint64_t count) {
  if (count > kMaxStreamCount) {
    return vorn::err(TransportError::frame_encoding_error("unrepresentable stream limit"));
  }
  uint64_t& limit = peer_stream_limit_[idx(dir)];
  // The peer's stream limit only rises; a lower or equal count is ignored.
  if (count > limit) {
    limit = count;
    events_.push_back(stream_event::Available{dir});
  }
  return {};
}

void StreamsState::received_data_blocked(uint64_t limit) {
  // Only logged; no frame is queued in answer.
  VLOG_DEBUG(kLog, "peer claims to be blocked at connection level at {}", limit);
}

vorn::Result<void, TransportError> StreamsState::received_stream_data_blocked(StreamId id, uint64_t limit) {
  if (is_local(id) && id.dir() == Dir::kUni) {
    VLOG_DEBUG(kLog, "got STREAM_DATA_BLOCKED on send-only {}", id.to_string());
    return vorn::err(TransportError::stream_state_error("STREAM_DATA_BLOCKED on send-only stream"));
  }
  VLOG_DEBUG(kLog, "peer claims to be blocked at stream level on {} at {}", id.to_string(), limit);
  return {};
}

vorn::Result<void, TransportError> StreamsState::received_streams_blocked(Dir dir, uint64_t limit) {
  if (limit > kMaxStreamCount) {
    return vorn::err(TransportError::frame_encoding_error("unrepresentable stream limit"));
  }
  VLOG_DEBUG(kLog, "peer claims to be blocked opening more than {} {} streams", limit,
             dir == Dir::kBi ? "bidirectional" : "unidirectional");
  return {};
}

}  // namespace ferrule::proto
