// Transmit scheduling: which space is served next, whether a datagram may leave at all
// (datagram count, anti-amplification, congestion window, pacing), how packets of several
// spaces share a datagram, how datagrams are padded, CONNECTION_CLOSE in every space with
// keys, probes, and MTU probes when nothing else went out.
#include <algorithm>

#include "ferrule/proto/coding.h"
#include "ferrule/proto/connection/connection.h"
#include "log_text.h"
#include "packet_builder.h"
#include "vorn/oslog/log.h"

namespace ferrule::proto {

namespace {

// Builds outgoing datagrams in `poll_transmit`. Each call first sends any PATH_CHALLENGE owed to
// the previous path on its own, then queues probes. It then walks the Initial, Handshake and Data
// spaces in order, coalescing packets into one datagram and opening a new datagram when room runs
// out. Each new datagram must pass the datagram count, anti-amplification, the congestion window
// and the pacer. With segmentation offload, several datagrams form a batch whose first datagram
// fixes the segment size. In the closed state only CONNECTION_CLOSE goes out, in each keyed space
// up to `highest_space_`; when an established connection has nothing to send, an MTU probe may go
// instead.
constexpr std::string_view kLog = "ferrule_proto::connection";
// Least room, besides the AEAD tag, for one more packet in a datagram.
constexpr size_t kMinPacketSpace = 87;
// Initial datagrams, path-validation datagrams and probes (RFC 9000 §8.1, §14.1).
constexpr size_t kMinInitialSize = 1200;
// Batching stops rather than pad a packet by more than this to the segment size.
constexpr size_t kMaxPaddingInBatch = 16;
// Room a CONNECTION_CLOSE needs before one is written.
constexpr size_t kCloseFrameBound = 25;
constexpr SpaceId kSpaces[] = {SpaceId::kInitial, SpaceId::kHandshake, SpaceId::kData};

// Steps to the next space by the enum's numeric value; Data is the last.
std::optional<SpaceId> next_space(SpaceId s) {
  if (s == SpaceId::kData) return std::nullopt;
  return static_cast<SpaceId>(static_cast<uint8_t>(s) + 1);
}

}  // namespace

Connection::CanSend Connection::space_can_send(SpaceId id, size_t frame_space_1rtt) const {
  const PacketSpace& sp = space(id);
  // A client may use 0-RTT keys for the Data space before it has 1-RTT keys.
  const bool keys = sp.crypto.has_value() ||
                    (id == SpaceId::kData && is_client(side_) && zero_rtt_crypto_.has_value());
  if (!keys) return {};
  CanSend can;
  can.acks = sp.pending_acks.can_send();
  can.other = !sp.pending.is_empty(*streams_) || sp.ping_due || sp.immediate_ack_due;
  // The Data space also counts stream data, path frames and datagrams.
  if (id == SpaceId::kData && !can.other) can.other = can_send_1rtt(frame_space_1rtt);
  return can;
}

bool Connection::can_send_1rtt(size_t max_size) const {
  if (streams_->can_send_stream_data()) return true;
  if (path_.challenge_pending) return true;
  if (prev_path_ && prev_path_->path.challenge_pending) return true;
  if (!path_responses_.empty()) return true;
  // A queued datagram counts only if the front one fits `max_size`.
  return !datagrams_.outgoing.empty() &&
         frame::Datagram{datagrams_.outgoing.front()}.size() <= max_size;
}

void Connection::queue_probe(SpaceId id) {
  PacketSpace& sp = space(id);
  // Nothing happens unless probes are due.
  if (sp.probes_due == 0) return;
  if (id == SpaceId::kData && peer_supports_ack_frequency()) sp.immediate_ack_due = true;
  // Data already waiting serves as the probe.
  if (!sp.pending.is_empty(*streams_)) return;
  // Otherwise resend the oldest retransmittable frames still outstanding; the packet
  // gives them up so they are not sent twice.
  for (auto& [pn, packet] : sp.sent_packets) {
    const Retransmits* r = packet.resendable.get();
    if (r == nullptr || r->is_empty(*streams_)) continue;
    // `take` moves the frames out of the sent packet into the pending queue.
    sp.pending |= packet.resendable.take();
    return;
  }
  // A PING makes the probe ack-eliciting unless IMMEDIATE_ACK is already due.
  if (!sp.immediate_ack_due) sp.ping_due = true;
}

std::optional<Transmit> Connection::send_path_challenge(Instant now, std::vector<uint8_t>& buf) {
  if (!prev_path_ || !prev_path_->path.challenge_pending) return std::nullopt;
  PathData& prev = prev_path_->path;
  // Cleared first, so a missing token does not leave the challenge pending.
  prev.challenge_pending = false;
  if (!prev.challenge) {
    VLOG_ERROR(kLog, "pending path challenge without a token");
    return std::nullopt;
  }
  const uint64_t token = *prev.challenge;
  buf.reserve(buf.size() + kMinInitialSize);
  const ConnectionId rem_cid = prev_path_->rem_cid;
  // The packet may use the whole buffer; it is padded to 1200 bytes and goes alone to the previous
  // path's address with that path's connection id.
  auto builder = PacketBuilder::create(now, SpaceId::kData, rem_cid, buf, buf.capacity(), 0, false, *this);
  if (!builder) return std::nullopt;
  VLOG_TRACE(kLog, "validating previous path with PATH_CHALLENGE {}", hex_token(token));
  write_var(buf, FrameType::kPathChallenge.value());
  write_u64(buf, token);
  ++stats_.frame_tx.path_challenge;
  builder->pad_to(kMinInitialSize);
  builder->finish(*this, buf);
  ++stats_.udp_tx.datagrams;
  stats_.udp_tx.bytes += buf.size();
  ++stats_.udp_tx.ios;
  return Transmit{prev_path_->path.remote, std::nullopt, buf.size(), std::nullopt, local_ip_};
}

std::optional<Transmit> Connection::poll_transmit(Instant now, size_t max_datagrams,
                                                  std::vector<uint8_t>& buf) {
  // A limit of 0 is treated as 1.
  if (max_datagrams == 0) {
    VLOG_ERROR(kLog, "poll_transmit with a datagram limit of 0");
    max_datagrams = 1;
  }
  if (!config_->segmentation_offload) max_datagrams = 1;
  // Starts at the path MTU; a batch later narrows it to the first datagram's size.
  size_t segment_size = path_.current_mtu();

  // A previous-path challenge is returned alone, before anything else.
  if (auto t = send_path_challenge(now, buf)) return t;

  for (SpaceId id : kSpaces) queue_probe(id);

  bool close = false;
  if (state_.is_drained()) {
    application_limited_ = true;
    return std::nullopt;
  }
  // A closed connection sends only its close frames, once, while `send_close_` is set.
  if (state_.is_closed()) {
    if (!send_close_) {
      application_limited_ = true;
      return std::nullopt;
    }
    close = true;
  }

  if (config_->ack_frequency) {
    // Recomputed on every call.
    space(SpaceId::kData).pending.ack_frequency_due =
        ack_frequency_.should_send_ack_frequency(path_.rtt.get(), *config_->ack_frequency, peer_params_) &&
        highest_space_ == SpaceId::kData && peer_supports_ack_frequency();
  }

  size_t buf_capacity = 0;  // where the current datagram must end in buf
  size_t num_datagrams = 0;
  size_t datagram_start = 0;
  bool coalesce = true;
  std::optional<PacketBuilder> builder;
  std::optional<SentFrames> sent_frames;
  bool pad_datagram = false;         // to 1200 bytes
  bool pad_datagram_to_segment = false;
  bool congestion_blocked = false;
  // Kept for the single congestion `on_sent` call at the end.
  std::optional<uint64_t> last_packet_number;

  // Room for frames in a 1-RTT packet at the next packet number.
  auto frame_space_1rtt = [&]() {
    const uint64_t next_pn = pn_filter_.peek(space(SpaceId::kData));
    const size_t overhead = predict_1rtt_overhead(next_pn);
    return segment_size > overhead ? segment_size - overhead : 0;
  };

  std::optional<SpaceId> current = SpaceId::kInitial;
  while (current) {
    const SpaceId space_id = *current;
    PacketSpace& sp = space(space_id);

    const CanSend can_send = space_can_send(space_id, frame_space_1rtt());
    // Spaces with nothing to send are skipped, except during close, when every space with keys
    // gets CONNECTION_CLOSE.
    if (can_send.is_empty() && (!close || !sp.crypto)) {
      current = next_space(space_id);
      continue;
    }

    bool ack_eliciting = !sp.pending.is_empty(*streams_) || sp.ping_due || sp.immediate_ack_due;
    if (space_id == SpaceId::kData) {
      ack_eliciting = ack_eliciting || can_send_1rtt(frame_space_1rtt());
      pad_datagram_to_segment |= config_->pad_datagrams;
    }

    // Where the open packet will end once padded to its minimum size and sealed with its tag.
    const size_t buf_end =
        builder ? std::max(buf.size(), builder->min_size) + builder->tag_len : buf.size();
    const size_t tag = tag_len(space_id);
    if (tag == 0) {
      VLOG_ERROR(kLog, "sending packets in the application data space requires known 0-RTT or 1-RTT keys");
      current = next_space(space_id);
      continue;
    }

    // A new datagram is needed when an open short-header packet forbids coalescing or room is
    // short. For example, capacity 1200, end 1100 and tag 16 give 1100+87+16 = 1203 > 1200.
    if (!coalesce || buf_capacity < buf_end + kMinPacketSpace + tag) {
      // A new datagram.
      if (num_datagrams >= max_datagrams) break;

      // Checks whether the path may send even one byte past the datagrams already counted.
      if (path_.anti_amplification_blocked(segment_size * num_datagrams + 1)) {
        VLOG_TRACE(kLog, "blocked by anti-amplification");
        break;
      }

      // Probes go out whatever the window and the pacer say.
      if (ack_eliciting && sp.probes_due == 0) {
        // Bytes from the open packet's encoding start to the end of the current datagram, which
        // are not yet in flight.
        const size_t untracked = builder ? buf_capacity - builder->partial_encode.start : 0;
        const uint64_t bytes_to_send = segment_size + untracked;
        const uint64_t window = path_.congestion->window();
        if (path_.in_flight.bytes + bytes_to_send >= window) {
          congestion_blocked = true;
          VLOG_TRACE(kLog, "blocked by congestion control");
          // Later spaces may still owe probes.
          current = next_space(space_id);
          continue;
        }
        // The pacer returns a delay when the datagram must wait; the pacing timer is armed for it.
        if (auto delay = path_.pacer.delay(path_.rtt.get(), bytes_to_send, path_.current_mtu(), window,
                                           now)) {
          timers_.set(Timer::kPacing, *delay);
          congestion_blocked = true;
          VLOG_TRACE(kLog, "blocked by pacing");
          break;
        }
      }

      // The open packet closes the previous datagram before a new one starts.
      if (builder) {
        if (pad_datagram) builder->pad_to(kMinInitialSize);
        if (num_datagrams > 1 || pad_datagram_to_segment) {
          // Inside a batch every datagram but the last has the segment size.
          const size_t unpadded =
              std::max(builder->min_size, buf.size()) - datagram_start + builder->tag_len;
          // Stops the batch if the packet would need more than 16 padding bytes (segment 1452 and
          // unpadded 1400 give 1416 < 1452) or if a full segment no longer fits.
          if ((unpadded + kMaxPaddingInBatch < segment_size && !pad_datagram_to_segment) ||
              datagram_start + segment_size > buf_capacity) {
            VLOG_TRACE(kLog, "GSO truncated by demand for {} padding bytes or loss probe",
                       segment_size > unpadded ? segment_size - unpadded : 0);
            break;  // the open packet becomes the batch's short last datagram
          }
          builder->pad_to(segment_size);
        }
        last_packet_number = builder->exact_number;
        builder->finish_and_track(now, *this, std::move(sent_frames), buf);
        builder.reset();
        sent_frames.reset();

        // The first datagram has just been sealed. For example, if it came to 1350 bytes, every
        // later datagram is 1350 bytes.
        if (num_datagrams == 1) {
          // The first datagram fixes the batch's segment size.
          segment_size = buf.size();
          buf_capacity = buf.size();
          // No second datagram when the Data space has nothing further.
          if (space_id == SpaceId::kData && space_can_send(space_id, frame_space_1rtt()).is_empty()) {
            break;
          }
        }
      }

      size_t datagram_size = segment_size;
      // Each probe datagram uses up one due probe and is capped at 1200 bytes.
      if (sp.probes_due > 0) {
        --sp.probes_due;
        datagram_size = std::min(segment_size, kMinInitialSize);
      }
      buf_capacity += datagram_size;
      // Reserves for the whole batch at once.
      if (buf.capacity() < buf_capacity) buf.reserve(std::max(buf_capacity, max_datagrams * segment_size));
      ++num_datagrams;
      coalesce = true;
      pad_datagram = false;
      datagram_start = buf.size();
    } else if (builder) {
      // Another packet in the same datagram.
      last_packet_number = builder->exact_number;
      builder->finish_and_track(now, *this, std::move(sent_frames), buf);
      builder.reset();
      sent_frames.reset();
    }

    // A client's first Handshake packet shows the server it has the Handshake keys, so
    // the Initial keys are no longer needed (RFC 9001 §4.9.1).
    if (is_client(side_) && space_id == SpaceId::kHandshake && space(SpaceId::kInitial).crypto) {
      discard_space(now, SpaceId::kInitial);
    }
    if (prev_crypto_) prev_crypto_->update_unconfirmed = false;

    builder = PacketBuilder::create(now, space_id, rem_cids_.active(), buf, buf_capacity,
                                    datagram_start, ack_eliciting, *this);
    if (!builder) return std::nullopt;  // killed for exceeding the confidentiality limit
    // A short header runs to the end of the datagram.
    coalesce = coalesce && !builder->short_header;
    // Initial datagrams are padded to 1200: always for a client, and for a server only when
    // ack-eliciting.
    pad_datagram |= space_id == SpaceId::kInitial && (is_client(side_) || ack_eliciting);

    if (close) {
      VLOG_TRACE(kLog, "sending CONNECTION_CLOSE");
      // ACKs ride along, but their record is thrown away, so the close packet tracks none.
      if (!sp.pending_acks.ranges().empty()) {
        SentFrames throwaway;
        populate_acks(now, receiving_ecn_, throwaway, space_id, buf, builder->max_size);
      }
      // The close frame is written only if it fits.
      if (buf.size() + kCloseFrameBound < builder->max_size) {
        const size_t max_len = builder->max_size - buf.size();
        if (const State::Closed* closed = state_.closed()) {
          if (space_id == SpaceId::kData || !closed->reason.is_application()) {
            closed->reason.encode(buf, max_len);
          } else {
            // An application's reason is for the application's peer; Initial and Handshake
            // packets reveal it to anyone on the path (RFC 9000 §10.2.3).
            ConnectionClose{Code::kApplicationError, std::nullopt, Bytes()}.encode(buf, max_len);
          }
        } else {
          ConnectionClose{Code::kNoError, std::nullopt, Bytes()}.encode(buf, max_len);
        }
        ++stats_.frame_tx.connection_close;
      }
      sent_frames = SentFrames{};
      // After the highest space, `send_close_` is cleared, so later calls send nothing.
      if (space_id == highest_space_) {
        send_close_ = false;
        break;
      }
      current = next_space(space_id);
      continue;
    }

    // An off-path PATH_RESPONSE goes only as the first datagram of a call, is padded to 1200, and
    // is returned alone to the address that sent the challenge.
    if (space_id == SpaceId::kData && num_datagrams == 1) {
      if (auto response = path_responses_.pop_off_path(path_.remote)) {
        const auto [token, remote] = *response;
        VLOG_TRACE(kLog, "PATH_RESPONSE {} (off-path)", hex_token(token));
        write_var(buf, FrameType::kPathResponse.value());
        write_u64(buf, token);
        ++stats_.frame_tx.path_response;
        builder->pad_to(kMinInitialSize);
        SentFrames sent;
        sent.eliciting_extra = true;
        builder->finish_and_track(now, *this, std::move(sent), buf);
        ++stats_.udp_tx.datagrams;
        stats_.udp_tx.bytes += buf.size();
        ++stats_.udp_tx.ios;
        return Transmit{remote, std::nullopt, buf.size(), std::nullopt, local_ip_};
      }
    }

    SentFrames sent = populate_packet(now, space_id, buf, builder->max_size, builder->exact_number);
    // The populated frames may demand a full-size datagram.
    pad_datagram |= sent.full_datagram;
    if (sent.acked_largest) on_acks_sent(space_id);
    sent_frames = std::move(sent);
  }

  if (builder) {
    if (pad_datagram) builder->pad_to(kMinInitialSize);
    // Pads to the segment size only if a full segment fits.
    if (pad_datagram_to_segment && buf_capacity >= datagram_start + segment_size) {
      builder->pad_to(segment_size);
    }
    last_packet_number = builder->exact_number;
    builder->finish_and_track(now, *this, std::move(sent_frames), buf);
    builder.reset();
  }
  // Once per call, for everything the call sent.
  if (last_packet_number) path_.congestion->on_sent(now, buf.size(), *last_packet_number);

  // Application-limited only when nothing went out and neither the window nor the pacer blocked.
  application_limited_ = buf.empty() && !congestion_blocked;

  // An MTU probe goes only when the call produced nothing else.
  if (buf.empty() && state_.is_established()) return send_mtu_probe(now, buf);
  if (buf.empty()) return std::nullopt;

  VLOG_TRACE(kLog, "sending {} bytes in {} datagrams", buf.size(), num_datagrams);
  // Saturates instead of wrapping.
  path_.total_sent = path_.total_sent > UINT64_MAX - buf.size() ? UINT64_MAX : path_.total_sent + buf.size();
  stats_.udp_tx.datagrams += num_datagrams;
  stats_.udp_tx.bytes += buf.size();
  ++stats_.udp_tx.ios;
  // The segment size is reported only for batches of more than one datagram.
  return Transmit{path_.remote, path_.sending_ecn ? std::optional(EcnCodepoint::kEct0) : std::nullopt,
                  buf.size(), num_datagrams == 1 ? std::nullopt : std::optional(segment_size),
                  local_ip_};
}

std::optional<Transmit> Connection::send_mtu_probe(Instant now, std::vector<uint8_t>& buf) {
  const uint64_t next_pn = pn_filter_.peek(space(SpaceId::kData));
  // MTU discovery decides whether a probe is due and its size.
  const std::optional<uint16_t> probe = path_.mtud.poll_transmit(now, next_pn);
  if (!probe) return std::nullopt;
  const size_t size = *probe;
  buf.reserve(size);
  auto builder = PacketBuilder::create(now, SpaceId::kData, rem_cids_.active(), buf, size, 0, true, *this);
  if (!builder) return std::nullopt;
  write_var(buf, FrameType::kPing.value());
  ++stats_.frame_tx.ping;
  if (peer_supports_ack_frequency()) {
    write_var(buf, FrameType::kImmediateAck.value());
    ++stats_.frame_tx.immediate_ack;
  }
  // The probe is padded to exactly the size being tested.
  builder->pad_to(size);
  SentFrames sent;
  sent.eliciting_extra = true;
  builder->finish_and_track(now, *this, std::move(sent), buf);
  ++stats_.path.sent_plpmtud_probes;
  VLOG_TRACE(kLog, "writing MTUD probe");
  VLOG_TRACE(kLog, "sending {} bytes in {} datagrams", buf.size(), 1);
  path_.total_sent = path_.total_sent > UINT64_MAX - buf.size() ? UINT64_MAX : path_.total_sent + buf.size();
  ++stats_.udp_tx.datagrams;
  stats_.udp_tx.bytes += buf.size();
  ++stats_.udp_tx.ios;
  return Transmit{path_.remote, path_.sending_ecn ? std::optional(EcnCodepoint::kEct0) : std::nullopt,
                  buf.size(), std::nullopt, local_ip_};
}

}  // namespace ferrule::proto
