/*
 * Builds one protected packet in a shared buffer in two steps, with frames appended to buf between
 * them. create checks key wear and picks the keys and packet number for the space. It then writes
 * the header and records how small and how large the packet may grow. finish pads to the minimum,
 * reserves the AEAD tag and applies protection. finish_and_track also hands the sent frames to
 * loss recovery through track_sent.
 */
#include "packet_builder.h"

#include <algorithm>

#include "vorn/oslog/log.h"

namespace ferrule::proto {

namespace {
constexpr std::string_view kLog = "ferrule_proto::connection";
}

std::optional<PacketBuilder> PacketBuilder::create(Instant now, SpaceId space_id,
                                                   const ConnectionId& dst_cid,
                                                   std::vector<uint8_t>& buf,
                                                   size_t buffer_capacity, size_t datagram_start,
                                                   bool ack_eliciting, Connection& conn) {
  PacketSpace& space = conn.space(space_id);
  // 0-RTT packets also use SpaceId::kData but have no space keys, so one_rtt holds only once 1-RTT
  // keys are installed.
  const bool one_rtt = space_id == SpaceId::kData && space.crypto.has_value();

  // Keys wear out (RFC 9001 §6.6): 1-RTT keys are replaced in time, the others end the
  // connection.
  if (one_rtt) {
    // update_keys sets key_phase_size_ to the confidentiality limit minus 10,000, so updates start
    // before the limit. When no next keys exist, force_key_update sets it to UINT64_MAX, which
    // stops further attempts.
    if (space.sent_with_keys >= conn.key_phase_size_) {
      VLOG_DEBUG(kLog, "routine key update due to phase exhaustion");
      conn.force_key_update();
    }
  } else {
    const crypto::PacketKey* key = space.crypto ? space.crypto->packet.local.get()
                                   : (space_id == SpaceId::kData && conn.zero_rtt_crypto_)
                                       ? conn.zero_rtt_crypto_->packet.get()
                                       : nullptr;
    if (key != nullptr) {
      const uint64_t limit = key->confidentiality_limit();
      const uint64_t sent = space.sent_with_keys;
      // Saturating count that includes the packet about to be sent.
      const uint64_t next = sent == UINT64_MAX ? sent : sent + 1;
      // With a limit of 100 and 99 sent, this packet reaches the limit exactly. It triggers
      // close_inner, but the builder still returns, so this packet goes out.
      if (next == limit) {
        conn.close_inner(now, ConnectionClose{Code::kAeadLimitReached, std::nullopt,
                                              Bytes::copy_from("confidentiality limit reached")});
      } else if (sent > limit) {
        conn.kill(TransportError::aead_limit_reached("confidentiality limit reached"));
        return std::nullopt;
      }
    }
  }

  const crypto::HeaderKey* header_key = nullptr;
  const crypto::PacketKey* packet_key = nullptr;
  if (space.crypto) {
    header_key = space.crypto->header.local.get();
    packet_key = space.crypto->packet.local.get();
  } else if (space_id == SpaceId::kData && conn.zero_rtt_crypto_) {
    header_key = conn.zero_rtt_crypto_->header.get();
    packet_key = conn.zero_rtt_crypto_->packet.get();
  }
  if (header_key == nullptr || packet_key == nullptr) {
    VLOG_ERROR(kLog, "no keys to send {} packets", to_string(space_id));
    conn.kill(TransportError(Code::kInternalError, "no keys to send with"));
    return std::nullopt;
  }
  // Packet numbers may not reach kVarIntMax.
  if (space.next_packet_number >= kVarIntMax) {
    conn.kill(TransportError(Code::kInternalError, "packet number space exhausted"));
    return std::nullopt;
  }

  // Data-space numbers come from pn_filter_, which may skip one. A skipped number that is later
  // acknowledged is rejected in on_ack_received as a protocol violation.
  const uint64_t exact = space_id == SpaceId::kData ? conn.pn_filter_.allocate(*conn.rng_, space)
                                                    : space.get_tx_number();
  VLOG_TRACE(kLog, "send {} pn {}", to_string(space_id), exact);
  // The number is encoded relative to the largest acknowledged one, or to 0 before any ACK.
  const PacketNumber number = PacketNumber::for_sending(exact, space.largest_acked_packet.value_or(0));

  Header header;
  if (one_rtt) {
    // With spin disabled, the spin bit is random.
    const bool spin = conn.spin_enabled_ ? conn.spin_ : (conn.rng_->next_u64() & 1) != 0;
    header = ShortHeader{spin, conn.key_phase_, dst_cid, number};
  } else if (space_id == SpaceId::kData) {
    header = LongHeader{LongType::kZeroRtt, dst_cid, conn.handshake_cid_, number, conn.version_};
  } else if (space_id == SpaceId::kHandshake) {
    header = LongHeader{LongType::kHandshake, dst_cid, conn.handshake_cid_, number, conn.version_};
  } else {
    // Only a client sends the retry token; a server's Initial carries an empty one.
    Bytes token = is_client(conn.side_) ? conn.retry_token_ : Bytes();
    header = InitialHeader{dst_cid, conn.handshake_cid_, std::move(token), number, conn.version_};
  }
  PartialEncode encode = header.encode(buf);
  // When the peer allows greasing, the fixed bit is flipped on about half the packets.
  if (conn.peer_params_.grease_quic_bit && (conn.rng_->next_u64() & 1) != 0) {
    buf[encode.start] ^= kFixedBit;  // RFC 9287
  }

  const size_t sample_size = header_key->sample_size();
  const size_t tag_len = packet_key->tag_len();
  // Header protection samples 16 bytes starting 4 after the packet number's first byte
  // (RFC 9001 §5.4.2): a short packet must be padded to reach that far.
  const size_t sample_need = sample_size + 4;
  const size_t have = number.len() + tag_len;
  // Example: a 16-byte sample, a 1-byte number and a 16-byte tag need 20 bytes from the number's
  // start, but only 17 are certain. At least 3 payload bytes must therefore follow the header.
  const size_t min_size = std::max(buf.size() + (sample_need > have ? sample_need - have : 0),
                                   encode.start + dst_cid.size() + 6);

  PacketBuilder b;
  b.datagram_start = datagram_start;
  b.space = space_id;
  b.partial_encode = encode;
  b.exact_number = exact;
  b.short_header = one_rtt;
  b.min_size = min_size;
  // The tag is appended in finish, so frames may fill only up to the capacity minus tag_len.
  b.max_size = buffer_capacity > tag_len ? buffer_capacity - tag_len : 0;
  b.tag_len = tag_len;
  b.ack_eliciting = ack_eliciting;
  return b;
}

std::pair<size_t, bool> PacketBuilder::finish(Connection& conn, std::vector<uint8_t>& buf) {
  bool padded = false;
  // The zero bytes added here are read by the peer as PADDING frames.
  if (buf.size() < min_size) {
    VLOG_TRACE(kLog, "PADDING * {}", min_size - buf.size());
    buf.resize(min_size, 0);
    padded = true;
  }
  // Reserved so that the protected packet spans the header, the payload and the tag.
  buf.resize(buf.size() + tag_len, 0);

  PacketSpace& sp = conn.space(space);
  const crypto::HeaderKey* header_key = nullptr;
  const crypto::PacketKey* packet_key = nullptr;
  if (sp.crypto) {
    header_key = sp.crypto->header.local.get();
    packet_key = sp.crypto->packet.local.get();
  } else if (conn.zero_rtt_crypto_) {
    header_key = conn.zero_rtt_crypto_->header.get();
    packet_key = conn.zero_rtt_crypto_->packet.get();
  }
  std::span<uint8_t> packet(buf.data() + partial_encode.start, buf.size() - partial_encode.start);
  // A failure is only logged, and the size is still returned.
  if (!partial_encode.finish(packet, header_key, std::pair{exact_number, packet_key})) {
    VLOG_ERROR(kLog, "failed to protect {} packet {}", to_string(space), exact_number);
  }
  // The size counts from the packet's own start, not the datagram's, so each coalesced packet is
  // measured separately.
  return {packet.size(), padded};
}

void PacketBuilder::finish_and_track(Instant now, Connection& conn, std::optional<SentFrames> sent,
                                     std::vector<uint8_t>& buf) {
  const auto [size, padded] = finish(conn, buf);
  // Without sent frames, the packet is sealed but never tracked for ACKs or loss.
  if (!sent) return;
  SentPacket packet;
  packet.acked_largest = sent->acked_largest;
  packet.sent_at = now;
  // Size 0 marks a packet that is neither padded nor ack-eliciting. It adds nothing to in-flight
  // bytes, and track_sent skips the loss timer and the pacer for it. Larger sizes are capped at
  // UINT16_MAX.
  packet.size = padded || ack_eliciting ? static_cast<uint16_t>(std::min<size_t>(size, UINT16_MAX)) : 0;
  packet.ack_eliciting = ack_eliciting;
  packet.resendable = std::move(sent->resendable);
  packet.stream_parts = std::move(sent->stream_parts);
  // Lets a later ACK or loss remove the in-flight bytes from the path that sent the packet, either
  // the current path or prev_path_.
  packet.path_epoch = conn.path_.generation;
  conn.track_sent(now, space, exact_number, std::move(packet));
}

}  // namespace ferrule::proto
