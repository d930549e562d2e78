// Packet filling: the frames of one packet in their fixed order, each only when it fits,
// and the record of what went in (SentFrames) for loss recovery.
#include <algorithm>
#include <chrono>

#include "ferrule/proto/coding.h"
#include "ferrule/proto/connection/connection.h"
#include "frame_room.h"
#include "log_text.h"
#include "vorn/oslog/log.h"

namespace ferrule::proto {

namespace {

constexpr std::string_view kLog = "ferrule_proto::connection";
// Our ack_delay_exponent is always the default.
constexpr unsigned kAckDelayExponent = 3;
// 16383 is the largest value a 2-byte varint holds. This matches the 2-byte length field reserved
// for each CRYPTO frame below.
constexpr size_t kMaxCryptoFrameData = 16'383;
// Size bounds of frames: one is written while `buf.size() + bound < max_size`.
constexpr size_t kPathFrameBound = 9;
constexpr size_t kCryptoBound = 17;
constexpr size_t kNewCidBound = 54;
constexpr size_t kRetireCidBound = 9;
constexpr size_t kDatagramBound = 9;
// Type (2 bytes) and four varints.
constexpr size_t kAckFrequencyBound = 34;

}  // namespace

SentFrames Connection::populate_packet(Instant now, SpaceId space_id, std::vector<uint8_t>& buf,
                                       size_t max_size, uint64_t pn) {
  SentFrames sent;
  PacketSpace& sp = space(space_id);
  // A Data-space packet built without 1-RTT keys is 0-RTT. HANDSHAKE_DONE and CRYPTO frames are
  // then left out.
  const bool is_0rtt = space_id == SpaceId::kData && !sp.crypto;
  FrameStats& stats = stats_.frame_tx;

  // This runs before the ACK check below, so a long run of non-ack-eliciting packets has already
  // set the immediate flag by the time can_send is asked.
  sp.pending_acks.require_ack_if_many_non_eliciting();

  if (!is_0rtt && sp.pending.handshake_done_due) {
    sp.pending.handshake_done_due = false;
    write_var(buf, FrameType::kHandshakeDone.value());
    // Recorded in the resendable set so the frame can be queued again if this packet is lost; the
    // set is created on first use.
    sent.resendable.get_or_create().handshake_done_due = true;
    // The counter is not incremented past UINT8_MAX.
    if (stats.handshake_done != UINT8_MAX) ++stats.handshake_done;
  }

  if (sp.ping_due) {
    sp.ping_due = false;
    VLOG_TRACE(kLog, "PING frame written to packet");
    write_var(buf, FrameType::kPing.value());
    sent.eliciting_extra = true;
    ++stats.ping;
  }

  if (sp.immediate_ack_due) {
    sp.immediate_ack_due = false;
    write_var(buf, FrameType::kImmediateAck.value());
    sent.eliciting_extra = true;
    ++stats.immediate_ack;
  }

  // ACKs go in ahead of every frame that follows, so they are not crowded out by data.
  if (sp.pending_acks.can_send()) {
    populate_acks(now, receiving_ecn_, sent, space_id, buf, max_size);
  }

  if (sp.pending.ack_frequency_due && config_->ack_frequency &&
      fits(buf, kAckFrequencyBound, max_size)) {
    sp.pending.ack_frequency_due = false;
    const AckFrequencyConfig& cfg = *config_->ack_frequency;
    const uint64_t seq = ack_frequency_.next_sequence_number();
    const Duration delay = ack_frequency_.candidate_max_ack_delay(path_.rtt.get(), cfg, peer_params_);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(delay).count();
    VLOG_TRACE(kLog, "ACK_FREQUENCY max_ack_delay {}us", micros);
    write_var(buf, FrameType::kAckFrequency.value());
    // The sequence number and the delay are clamped to kVarIntMax so that write_var always gets an
    // encodable value.
    write_var(buf, std::min<uint64_t>(seq, kVarIntMax));
    write_var(buf, cfg.ack_eliciting_threshold.value());
    write_var(buf, std::min<uint64_t>(static_cast<uint64_t>(micros), kVarIntMax));
    write_var(buf, cfg.reordering_threshold.value());
    sent.resendable.get_or_create().ack_frequency_due = true;
    ack_frequency_.ack_frequency_sent(pn, delay);
    ++stats.ack_frequency;
  }

  if (space_id == SpaceId::kData && path_.challenge && fits(buf, kPathFrameBound, max_size)) {
    // Every Data packet carries the challenge until it is answered.
    path_.challenge_pending = false;
    sent.eliciting_extra = true;
    sent.full_datagram = true;
    VLOG_TRACE(kLog, "PATH_CHALLENGE {}", hex_token(*path_.challenge));
    write_var(buf, FrameType::kPathChallenge.value());
    write_u64(buf, *path_.challenge);
    ++stats.path_challenge;
  }

  if (space_id == SpaceId::kData && fits(buf, kPathFrameBound, max_size)) {
    // A response owed to a different address stays queued for that address.
    if (auto token = path_responses_.pop_on_path(path_.remote)) {
      sent.eliciting_extra = true;
      sent.full_datagram = true;
      VLOG_TRACE(kLog, "PATH_RESPONSE {}", hex_token(*token));
      write_var(buf, FrameType::kPathResponse.value());
      write_u64(buf, *token);
      ++stats.path_response;
    }
  }

  while (!is_0rtt && fits(buf, kCryptoBound, max_size) && !sp.pending.crypto_due.empty()) {
    frame::Crypto& front = sp.pending.crypto_due.front();
    // Room for the data after the type byte, the offset and a 2-byte length.
    const size_t room = max_size - buf.size() - 1 - varint_size(front.offset) - 2;
    // Example: 100 bytes are left, the offset is 0, and 500 bytes are pending, so room is 100 - 1
    // - 1 - 2 = 96. The frame carries 96 bytes, and 404 remain at offset 96. The kCryptoBound
    // check guarantees at least 18 free bytes, so room stays positive even with an 8-byte offset.
    const size_t len = std::min({front.data.size(), kMaxCryptoFrameData, room});
    VLOG_TRACE(kLog, "CRYPTO: off {} len {}", front.offset, len);
    write_var(buf, FrameType::kCrypto.value());
    write_var(buf, front.offset);
    write_var(buf, len);
    write_bytes(buf, front.data.span().first(len));
    // The sent record is a slice of the pending bytes, taken before advance moves the pending
    // front past them.
    sent.resendable.get_or_create().crypto_due.push_back(
        frame::Crypto{front.offset, front.data.slice(0, len)});
    ++stats.crypto;
    if (len == front.data.size()) {
      sp.pending.crypto_due.pop_front();
    } else {
      front.offset += len;
      front.data.advance(len);
    }
  }

  if (space_id == SpaceId::kData) {
    streams_->write_control_frames(buf, max_size, sp.pending, sent.resendable, stats);
  }

  // IDs are taken from the back of the queue. Any that do not fit stay queued for a later packet.
  while (fits(buf, kNewCidBound, max_size) && !sp.pending.cids_to_issue.empty()) {
    IssuedCid issued = sp.pending.cids_to_issue.back();
    sp.pending.cids_to_issue.pop_back();
    write_var(buf, FrameType::kNewConnectionId.value());
    write_var(buf, issued.sequence);
    // retire_prior_to is the connection's current value, not one stored with the ID.
    write_var(buf, local_retire_prior_to_);
    write_u8(buf, static_cast<uint8_t>(issued.id.size()));
    write_bytes(buf, issued.id.span());
    write_bytes(buf, issued.reset_token.span());
    sent.resendable.get_or_create().cids_to_issue.push_back(issued);
    ++stats.new_connection_id;
  }

  while (fits(buf, kRetireCidBound, max_size) && !sp.pending.cids_to_retire.empty()) {
    const uint64_t seq = sp.pending.cids_to_retire.back();
    sp.pending.cids_to_retire.pop_back();
    write_var(buf, FrameType::kRetireConnectionId.value());
    write_var(buf, seq);
    sent.resendable.get_or_create().cids_to_retire.push_back(seq);
    ++stats.retire_connection_id;
  }

  if (space_id == SpaceId::kData) {
    bool wrote = false;
    // The loop ends once write reports that nothing more was written.
    while (fits(buf, kDatagramBound, max_size) && datagrams_.write(buf, max_size)) {
      wrote = true;
      sent.eliciting_extra = true;
      ++stats.datagram;
    }
    // The unblocked event is raised only when something was written while a sender had been marked
    // blocked.
    if (wrote && datagrams_.send_blocked) {
      datagrams_.send_blocked = false;
      events_.push_back(event::DatagramsUnblocked{});
    }
  }

  if (!sp.pending.tokens_due.empty()) {
    // Address-validation tokens are a server's to hand out, and no endpoint here has a
    // server configuration to make them with.
    if (is_client(side_)) {
      VLOG_ERROR(kLog, "NEW_TOKEN frames should not be enqueued by clients");
    } else {
      VLOG_DEBUG(kLog, "dropping {} NEW_TOKEN requests without a token key", sp.pending.tokens_due.size());
    }
    sp.pending.tokens_due.clear();
  }

  if (space_id == SpaceId::kData) {
    // Stream data comes last and takes whatever room the frames above left.
    streams_->write_stream_frames(buf, max_size, config_->fair_stream_scheduling, sent.stream_parts,
                                  stats);
  }
  return sent;
}

void Connection::populate_acks(Instant now, bool receiving_ecn, SentFrames& sent, SpaceId space_id,
                               std::vector<uint8_t>& buf, size_t max_size) {
  PacketSpace& sp = space(space_id);
  const ArrayRangeSet& ranges = sp.pending_acks.ranges();
  ++stats_.frame_tx.acks;
  if (ranges.empty()) {
    VLOG_ERROR(kLog, "Attempted to encode ACK frame with empty ranges");
    return;
  }
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(sp.pending_acks.ack_delay(now)).count();
  // Example: a delay of 8000 µs shifted right by 3 encodes as 1000. The peer multiplies it back by
  // 2^3.
  const uint64_t delay = static_cast<uint64_t>(micros) >> kAckDelayExponent;
  const std::optional<EcnCounts> ecn = receiving_ecn ? std::optional(sp.ecn_counters) : std::nullopt;
  VLOG_TRACE(kLog, "ACK {}, Delay = {}us", ranges.debug_string(), micros);
  // room is zero, rather than a wrapped value, once the buffer has reached max_size.
  const size_t room = max_size > buf.size() ? max_size - buf.size() : 0;
  // A nonzero return means the ACK was written. acked_largest then records the largest number it
  // covers.
  if (frame::Ack::encode_within(delay, ranges, ecn, buf, room) != 0) {
    sent.acked_largest = ranges.max();
  }
}

void Connection::on_acks_sent(SpaceId space_id) {
  // The max-ack-delay timer is stopped because the ACK just sent covers the packets it was waiting
  // on.
  space(space_id).pending_acks.acks_sent();
  timers_.stop(Timer::kMaxAckDelay);
}

}  // namespace ferrule::proto
