// The send side as packet filling and loss recovery see it: stream control frames, STREAM
// frames, and what became of the packets that carried them.
#include <algorithm>

#include "connection/frame_room.h"
#include "ferrule/proto/coding.h"
#include "ferrule/proto/connection/stream_frame.h"
#include "ferrule/proto/connection/streams/streams_state.h"
#include "ferrule/proto/frame_type.h"
#include "recv.h"
#include "send.h"
#include "vorn/oslog/log.h"

namespace ferrule::proto {

namespace {
// Writes the stream-related frames into a packet being built and applies what became of sent
// packets to the send halves. `write_control_frames` drains the `Retransmits` queues in a fixed
// order: RESET_STREAM, STOP_SENDING, MAX_DATA, MAX_STREAM_DATA, MAX_STREAMS, then DATA_BLOCKED.
// Each retransmittable frame it writes is recorded in `sent`. `write_stream_frames` then fills the
// remaining room from `pending_` and lists each frame in `parts`. Acknowledgements shrink
// `unacked_` and release fully delivered or reset halves. Losses mark ranges for resending and put
// the stream back in the queue.
constexpr std::string_view kLog = "ferrule_proto::streams";

// Size bounds of the control frames: one is written while `buf.size() + bound < max_size`.
constexpr size_t kResetStreamBound = 25;
constexpr size_t kStopSendingBound = 17;
constexpr size_t kMaxDataBound = 9;
constexpr size_t kMaxStreamDataBound = 17;
constexpr size_t kMaxStreamsBound = 9;
constexpr size_t kDataBlockedBound = 9;
}  // namespace

bool StreamsState::can_send_stream_data() const {
  // Reset streams, and streams whose queued retransmission was acknowledged meanwhile, may
  // linger in the queue; they never produce a frame.
  return pending_.any_of([this](StreamId id) {
    // Goes through `send_half_if_created` so the check never allocates a half.
    const Send* s = send_half_if_created(id);
    return s != nullptr && !s->is_reset() && s->is_pending();
  });
}

// True only for a created receive half that wants to send flow-control credit.
bool StreamsState::can_send_flow_control(StreamId id) const {
  auto it = recv_.find(id);
  return it != recv_.end() && it->second && it->second->can_send_flow_control();
}

void StreamsState::write_control_frames(std::vector<uint8_t>& buf, size_t max_size,
                                        Retransmits& pending, ThinRetransmits& sent,
                                        FrameStats& stats) {
  // RESET_STREAM
  while (fits(buf, kResetStreamBound, max_size) && !pending.resets_due.empty()) {
    // Room is checked before popping, so a frame that does not fit stays queued for the next
    // packet.
    const auto [id, code] = pending.resets_due.front();
    pending.resets_due.erase(pending.resets_due.begin());
    const Send* s = send_half_if_created(id);
    // The entry is dropped, not requeued.
    if (s == nullptr) continue;  // released meanwhile
    VLOG_TRACE(kLog, "RESET_STREAM {}", id.to_string());
    write_var(buf, FrameType::kResetStream.value());
    write_var(buf, id.value());
    write_var(buf, code.value());
    // The final size sent is the send buffer's offset.
    write_var(buf, s->buffer.offset());
    // Recorded as carried by this packet.
    sent.get_or_create().resets_due.emplace_back(id, code);
    ++stats.reset_stream;
  }

  // STOP_SENDING
  while (fits(buf, kStopSendingBound, max_size) && !pending.stop_sendings_due.empty()) {
    const frame::StopSending f = pending.stop_sendings_due.front();
    pending.stop_sendings_due.erase(pending.stop_sendings_due.begin());
    VLOG_TRACE(kLog, "STOP_SENDING {}", f.id.to_string());
    write_var(buf, FrameType::kStopSending.value());
    write_var(buf, f.id.value());
    write_var(buf, f.error_code.value());
    sent.get_or_create().stop_sendings_due.push_back(f);
    ++stats.stop_sending;
  }

  // MAX_DATA
  if (pending.max_data_due && fits(buf, kMaxDataBound, max_size)) {
    pending.max_data_due = false;
    // Clamped because `add_read_credits` lets `local_max_data_` run past the varint maximum.
    const uint64_t value = std::min(local_max_data_, VarInt::kMaxValue);
    VLOG_TRACE(kLog, "MAX_DATA {}", value);
    write_var(buf, FrameType::kMaxData.value());
    write_var(buf, value);
    // `std::max` keeps the announced value from moving backwards.
    sent_max_data_ = std::max(sent_max_data_, value);
    sent.get_or_create().max_data_due = true;
    ++stats.max_data;
  }

  // MAX_STREAM_DATA
  while (fits(buf, kMaxStreamDataBound, max_size) && !pending.stream_credit_due.empty()) {
    // Takes the first id of the set.
    const StreamId id = *pending.stream_credit_due.begin();
    pending.stream_credit_due.erase(pending.stream_credit_due.begin());
    auto it = recv_.find(id);
    // Streams freed since, or no longer needing credit, are dropped without a frame.
    if (it == recv_.end() || !it->second || !it->second->can_send_flow_control()) continue;
    Recv& rs = *it->second;
    const uint64_t value = std::min(rs.max_stream_data(stream_receive_window_).first, VarInt::kMaxValue);
    rs.sent_max_stream_data = value;
    VLOG_TRACE(kLog, "MAX_STREAM_DATA {} {}", id.to_string(), value);
    write_var(buf, FrameType::kMaxStreamData.value());
    write_var(buf, id.value());
    write_var(buf, value);
    sent.get_or_create().stream_credit_due.insert(id);
    ++stats.max_stream_data;
  }

  // MAX_STREAMS
  for (Dir dir : {Dir::kBi, Dir::kUni}) {
    const size_t d = idx(dir);
    if (!pending.max_streams_due[d] || !fits(buf, kMaxStreamsBound, max_size)) continue;
    pending.max_streams_due[d] = false;
    // Recording the announced limit lets `queue_max_stream_id` measure the next rise from it.
    sent_remote_limit_[d] = remote_limit_[d];
    VLOG_TRACE(kLog, "MAX_STREAMS ({}) {}", dir == Dir::kBi ? "Bi" : "Uni", remote_limit_[d]);
    write_var(buf, (dir == Dir::kBi ? FrameType::kMaxStreamsBidi : FrameType::kMaxStreamsUni).value());
    write_var(buf, std::min(remote_limit_[d], VarInt::kMaxValue));
    sent.get_or_create().max_streams_due[d] = true;
    ++(dir == Dir::kBi ? stats.max_streams_bidi : stats.max_streams_uni);
  }

  // DATA_BLOCKED: advisory, never retransmitted.
  if (data_blocked_pending_ && fits(buf, kDataBlockedBound, max_size)) {
    const uint64_t value = std::min(*data_blocked_pending_, VarInt::kMaxValue);
    VLOG_TRACE(kLog, "DATA_BLOCKED {}", value);
    write_var(buf, FrameType::kDataBlocked.value());
    write_var(buf, value);
    data_blocked_sent_ = *data_blocked_pending_;
    data_blocked_pending_.reset();
    ++stats.data_blocked;
  }
}

void StreamsState::write_stream_frames(std::vector<uint8_t>& buf, size_t max_size, bool fair,
                                       StreamMetaVec& parts, FrameStats& stats) {
  // One frame per iteration, while room for a minimal STREAM frame remains.
  while (buf.size() + kStreamFrameMinRoom < max_size) {
    const std::optional<StreamId> next = pending_.pop();
    if (!next) break;
    const StreamId id = *next;
    auto it = send_.find(id);
    if (it == send_.end() || !it->second) continue;
    Send& s = *it->second;
    // Stale queue entries are skipped and not put back.
    if (s.is_reset() || !s.is_pending()) continue;

    const auto [range, retransmission] = s.buffer.next_range();
    // The plan trims the range to the room left in the packet, so `part` may cover only a prefix
    // of `range`.
    const StreamFramePlan plan = plan_stream_frame(id, range.start, range.length(), max_size - buf.size());
    const Range part{range.start, range.start + plan.len};
    s.buffer.mark_sent(part, retransmission);
    // The FIN rides on the frame that reaches the buffer's end once the stream has finished.
    const bool fin = s.state == Send::State::kDataSent && part.end == s.buffer.offset();
    if (fin) s.fin_pending = false;

    // The stream goes back in the queue only while it still has something to send; `fair` chooses
    // `push_pending` over `push_next`.
    if (s.is_pending()) {
      if (fair) {
        pending_.push_pending(id, s.priority);
      } else {
        pending_.push_next(id, s.priority);
      }
    }

    VLOG_TRACE(kLog, "STREAM {} off {} len {} fin {}", id.to_string(), part.start, part.length(), fin);
    write_stream_frame_header(buf, id, part.start, part.length(), plan.length_field, fin);
    s.buffer.copy_to(part, buf);
    // `parts` lets the ack and loss handlers below find these bytes again.
    parts.push_back(StreamMeta{id, part, fin});
    ++stats.stream;
  }
}

void StreamsState::on_stream_frame_acked(const StreamMeta& part) {
  auto it = send_.find(part.id);
  if (it == send_.end() || !it->second) return;
  Send& s = *it->second;
  // A reset stream gave its unacknowledged bytes back when it was reset.
  if (s.is_reset()) return;
  const uint64_t before = s.buffer.unacked();
  s.buffer.ack(part.offsets);
  // `unacked_` drops by the bytes this ack newly covered, clamped at zero; for example, 3000
  // before and 1800 after subtracts 1200.
  unacked_ -= std::min(unacked_, before - s.buffer.unacked());
  if (part.fin && s.state == Send::State::kDataSent) s.fin_acked = true;
  // Finished is queued before the half is removed.
  if (s.is_fully_delivered()) {
    events_.push_back(stream_event::Finished{part.id});
    remove_send(part.id);
  }
}

void StreamsState::on_reset_acked(StreamId id) {
  auto it = send_.find(id);
  // A half that is no longer reset is left alone.
  if (it == send_.end() || !it->second || !it->second->is_reset()) return;
  remove_send(id);
}

void StreamsState::on_stream_frame_lost(const StreamMeta& part) {
  auto it = send_.find(part.id);
  if (it == send_.end() || !it->second) return;
  Send& s = *it->second;
  if (s.is_reset()) return;
  const bool was_pending = s.is_pending();
  s.buffer.retransmit(part.offsets);
  // The FIN is requeued only if it was part of the lost frame and has not been acknowledged since.
  if (part.fin && s.state == Send::State::kDataSent && !s.fin_acked) s.fin_pending = true;
  // Pushed only on the change to pending, so the stream is never queued twice.
  if (!was_pending && s.is_pending()) pending_.push_pending(part.id, s.priority);
}

}  // namespace ferrule::proto
