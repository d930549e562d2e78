// The receive path: a packet of a routed datagram is unprotected, authenticated and run
// through the state machine; each frame does its part or raises the transport error that
// closes the connection.
#include <algorithm>

#include "ferrule/proto/connection/connection.h"
#include "vorn/oslog/log.h"
#include "vorn/overloaded.h"

namespace ferrule::proto {

namespace {

constexpr std::string_view kLog = "ferrule_proto::connection";
// Our min_ack_delay transport parameter: a peer may not ask for ACKs sooner.
constexpr uint64_t kMinAckDelayMicros = 1000;

// PADDING, ACK and CONNECTION_CLOSE do not oblige the receiver to acknowledge. Every other frame
// kind counts as ack-eliciting.
bool is_ack_eliciting(const Frame& f) {
  return !std::holds_alternative<frame::Padding>(f) && !std::holds_alternative<frame::Ack>(f) &&
         !std::holds_alternative<Close>(f);
}

// These are the frame kinds RFC 9000 counts as probing; a packet made only of them is a probe.
bool is_probing(const Frame& f) {
  return std::holds_alternative<frame::Padding>(f) || std::holds_alternative<frame::PathChallenge>(f) ||
         std::holds_alternative<frame::PathResponse>(f) ||
         std::holds_alternative<frame::NewConnectionId>(f);
}

// Wraps whichever of the two close kinds the Close holds into a ConnectionError.
ConnectionError close_error(const Close& c) {
  if (const auto* a = std::get_if<ApplicationClose>(&c)) return ConnectionError(*a);
  return ConnectionError(std::get<ConnectionClose>(c));
}

// Names the packet type for trace logs. A long header that is not 0-RTT prints as Handshake,
// because Initial and Retry have header types of their own.
std::string_view packet_kind(const Header& h) {
  return std::visit(vorn::Overloaded{
                        [](const InitialHeader&) { return std::string_view("Initial"); },
                        [](const LongHeader& l) {
                          return l.type == LongType::kZeroRtt ? std::string_view("ZeroRtt")
                                                              : std::string_view("Handshake");
                        },
                        [](const RetryHeader&) { return std::string_view("Retry"); },
                        [](const ShortHeader&) { return std::string_view("Short"); },
                        [](const VersionNegotiateHeader&) { return std::string_view("VersionNegotiate"); },
                    },
                    h);
}

}  // namespace

// ---- Entry --------------------------------------------------------------------------------

void Connection::handle_event(ConnectionEvent event) {
  // Connection IDs from the endpoint are handled separately. Every other event is taken as a
  // Datagram.
  if (auto* ids = std::get_if<connection_event::NewIdentifiers>(&event)) {
    on_new_identifiers(ids->now, std::move(ids->ids));
    return;
  }
  auto& d = std::get<connection_event::Datagram>(event);
  // The whole datagram's length: the first packet plus any coalesced packets after it.
  const size_t len = d.first_decode.len() + (d.remaining ? d.remaining->size() : 0);
  // Only bytes from the current remote add to the path's received total.
  if (d.remote == path_.remote) path_.total_recvd += len;
  ++stats_.udp_rx.datagrams;
  ++stats_.udp_rx.ios;
  stats_.udp_rx.bytes += len;

  handle_decode(d.now, d.remote, d.ecn, std::move(d.first_decode));
  std::optional<BytesMut> rest = std::move(d.remaining);
  // Each coalesced packet after the first is parsed with only our own version accepted and with
  // the local CID length used for short headers.
  const uint32_t versions[] = {version_};
  // Parsing stops once the connection has drained. A parse failure drops the rest of the datagram.
  while (rest && !rest->empty() && !state_.is_drained()) {
    auto split = PartialDecode::make(std::move(*rest), handshake_cid_.size(), versions, grease_quic_bit_);
    if (!split) {
      VLOG_TRACE(kLog, "failed to parse compound packet: {}", split.error().to_string());
      return;
    }
    rest = std::move(split->rest);
    handle_decode(d.now, d.remote, d.ecn, std::move(split->packet));
  }
}

void Connection::handle_decode(Instant now, const SocketAddr& remote, std::optional<EcnCodepoint> ecn,
                               PartialDecode partial) {
  // header_key stays null when the packet is neither 0-RTT nor in a packet space.
  const crypto::HeaderKey* header_key = nullptr;
  if (partial.is_0rtt()) {
    if (!zero_rtt_crypto_) {
      VLOG_DEBUG(kLog, "dropping unexpected 0-RTT packet");
      return;
    }
    header_key = zero_rtt_crypto_->header.get();
  } else if (auto sp = partial.space()) {
    // Packets for a space with no keys are dropped before any decoding work. The keys may not be
    // derived yet, or may already be discarded.
    if (!space(*sp).crypto) {
      VLOG_DEBUG(kLog, "discarding unexpected {:?} packet ({} bytes)", to_string(*sp), partial.len());
      return;
    }
    header_key = space(*sp).crypto->header.remote.get();
  }
  // Judged on the bytes as they arrived: a reset is random bytes ending in the token.
  const bool reset = is_stateless_reset(partial.data());
  // finish removes header protection. If that fails, a datagram that looked like a reset still
  // resets the connection, with no packet at all.
  auto packet = std::move(partial).finish(header_key);
  if (!packet) {
    if (reset) {
      handle_packet(now, remote, ecn, std::nullopt, true);
    } else {
      VLOG_TRACE(kLog, "unable to complete packet decoding: {}", packet.error().to_string());
    }
    return;
  }
  handle_packet(now, remote, ecn, std::move(*packet), reset);
}

// ---- One packet ---------------------------------------------------------------------------

void Connection::handle_packet(Instant now, const SocketAddr& remote, std::optional<EcnCodepoint> ecn,
                               std::optional<Packet> packet, bool stateless_reset) {
  if (packet) {
    VLOG_TRACE(kLog, "got {} packet ({} bytes) from {} using id {}", packet_kind(packet->header),
               packet->header_data.size() + packet->payload.size(), remote, packet->header.dst_cid());
  }
  // During the handshake, packets from any address but the current remote are dropped.
  if (state_.is_handshake() && remote != path_.remote) {
    VLOG_DEBUG(kLog, "discarding packet with unexpected remote during handshake");
    return;
  }
  // Closed and drained status is saved on entry so the transitions this packet causes can be
  // detected at the end.
  const bool was_closed = state_.is_closed();
  const bool was_drained = state_.is_drained();

  std::optional<uint64_t> number;
  std::optional<TransportError> illegal;
  bool authenticated = true;
  // Packets without a packet number skip decryption and count as authenticated.
  if (packet && packet->header.number()) {
    auto d = decrypt_packet(now, *packet);
    // decrypt_packet has three outcomes: an error is a protocol violation, an empty value is a
    // failed AEAD check, and a number is success.
    if (!d) {
      illegal = std::move(d.error());
    } else if (!*d) {
      authenticated = false;
    } else {
      number = **d;
    }
  }

  std::optional<ConnectionError> result;
  // A reset takes precedence over an illegal packet, which takes precedence over a failed
  // authentication.
  if (stateless_reset) {
    VLOG_DEBUG(kLog, "got stateless reset");
    result = ConnectionError(ConnectionError::Reset{});
  } else if (illegal) {
    VLOG_WARN(kLog, "illegal packet: {}", *illegal);
    result = ConnectionError(std::move(*illegal));
  } else if (!authenticated) {
    VLOG_DEBUG(kLog, "failed to authenticate packet");
    // Failed decryptions are tolerated up to the integrity limit of the highest space's local
    // keys. Only beyond that does the connection end; there is no limit while that space has no
    // keys.
    ++auth_failure_count_;
    const PacketSpace& hs = space(highest_space_);
    const uint64_t limit = hs.crypto ? hs.crypto->packet.local->integrity_limit() : UINT64_MAX;
    if (auth_failure_count_ <= limit) return;
    result = ConnectionError(TransportError::aead_limit_reached("integrity limit violated"));
  } else {
    const SpaceId sp = packet->header.space();
    // dedup.insert returns true for a number it has already seen, so a duplicate is dropped before
    // its frames run.
    if (number && space(sp).dedup.insert(*number)) {
      VLOG_DEBUG(kLog, "discarding possible duplicate packet");
      return;
    }
    // 1-RTT packets that arrive during the handshake are dropped, not buffered.
    if (packet->header.is_short() && state_.is_handshake()) {
      VLOG_TRACE(kLog, "dropping short packet during handshake");
      return;
    }
    // Retry and Version Negotiation carry no authentication of their own: they count only
    // once accepted, so that a forged one cannot shut out the genuine article.
    if (!state_.is_closed() && number) {
      const auto* sh = std::get_if<ShortHeader>(&packet->header);
      // The spin bit is read only from short headers; long headers pass false.
      note_authenticated_packet(now, sp, ecn, number, sh != nullptr && sh->spin);
    }
    result = process_decrypted_packet(now, remote, number, std::move(*packet));
  }

  if (result) {
    ConnectionError e = std::move(*result);
    // Each error selects the next state. Both close kinds move to Closed carrying that close, a
    // reset goes straight to Drained, a version mismatch goes to Draining, and a transport error
    // depends on its code.
    std::visit(vorn::Overloaded{
                   [&](const ConnectionClose& c) { state_ = State{State::Closed{Close(c)}}; },
                   [&](const ApplicationClose& c) { state_ = State{State::Closed{Close(c)}}; },
                   [&](const ConnectionError::Reset&) { state_ = State{State::Drained{}}; },
                   [&](const TransportError& t) {
                     // An AEAD limit error goes straight to Drained, with no Closed state and so
                     // no CONNECTION_CLOSE.
                     if (t.code == Code::kAeadLimitReached) {
                       state_ = State{State::Drained{}};
                     } else {
                       VLOG_DEBUG(kLog, "closing connection due to transport error: {}", t);
                       state_ = State{State::Closed{Close(ConnectionClose::from(t))}};
                     }
                   },
                   [&](const ConnectionError::VersionMismatch&) { state_ = State{State::Draining{}}; },
                   [&](const auto&) {
                     VLOG_ERROR(kLog, "internal invariant failure: unexpected error from a packet: {:?}", e);
                     state_ = State{State::Drained{}};
                   },
               },
               e.kind());
    // set_error keeps the newest error but raises ConnectionLost only for the first one.
    set_error(std::move(e));
  }

  // These run only on the edge into the state, compared against the status saved on entry, so each
  // transition triggers them once.
  if (!was_closed && state_.is_closed()) {
    close_common();
    // A state that went directly to Drained needs no close timer.
    if (!state_.is_drained()) set_close_timer(now);
  }
  if (!was_drained && state_.is_drained()) {
    endpoint_events_.push_back(endpoint_event::Drained{});
    // Draining also stops any close timer left from passing through Closed.
    timers_.stop(Timer::kClose);
  }
  // A CONNECTION_CLOSE is repeated only towards the path we are on.
  if (state_.is_closed_state()) send_close_ = remote == path_.remote;
}

vorn::Result<std::optional<uint64_t>, TransportError> Connection::decrypt_packet(Instant now, Packet& packet) {
  const SpaceId sp = packet.header.space();
  PacketSpace& s = space(sp);
  // The truncated number is expanded around the next expected one. Example: with largest 0x1234, a
  // 1-byte 0x36 expands to 0x1236.
  const uint64_t pn = packet.header.number()->expand(s.largest_received_pn + 1);
  const bool zero_rtt = packet.header.is_0rtt();
  const bool phase = packet.header.key_phase();

  const crypto::PacketKey* key = nullptr;
  bool key_update = false;
  // Key choice: the 0-RTT keys for 0-RTT packets; the current remote keys when the phase bit
  // matches or outside the Data space; the previous phase's keys for packets numbered before that
  // phase ended; otherwise the next keys, which means the peer has started a key update.
  if (zero_rtt) {
    if (zero_rtt_crypto_) key = zero_rtt_crypto_->packet.get();
  } else if (sp != SpaceId::kData || phase == key_phase_) {
    if (s.crypto) key = s.crypto->packet.remote.get();
  } else if (prev_crypto_ && (!prev_crypto_->end_packet || pn < prev_crypto_->end_packet->first)) {
    key = prev_crypto_->crypto.remote.get();
  } else if (next_crypto_) {
    key = next_crypto_->remote.get();
    key_update = true;
  }
  // A failed decryption is returned as an empty value, not an error, so the caller counts it
  // against the integrity limit.
  if (key == nullptr || !key->decrypt(pn, packet.header_data.span(), packet.payload)) {
    VLOG_TRACE(kLog, "decryption failed with packet number {}", pn);
    return std::optional<uint64_t>();
  }
  // Reserved bits are checked only after the packet has authenticated, so a forged packet cannot
  // raise this error.
  if (!packet.reserved_bits_valid()) {
    return vorn::err(TransportError::protocol_violation("reserved bits set"));
  }
  if (sp == SpaceId::kData && !zero_rtt && prev_crypto_ && !prev_crypto_->end_packet && phase == key_phase_) {
    // The peer answered our key update: the old keys may go after a while.
    prev_crypto_->end_packet = std::pair{pn, now};
    set_key_discard_timer(now, sp);
  }
  if (key_update) {
    // A key update must come from a packet newer than any received so far, and not while our own
    // previous update is still unconfirmed. Otherwise it is a KEY_UPDATE_ERROR.
    if (pn <= s.largest_received_pn || (prev_crypto_ && prev_crypto_->update_unconfirmed)) {
      return vorn::err(TransportError(Code::kKeyUpdateError, ""));
    }
    VLOG_TRACE(kLog, "key update authenticated");
    // The triggering packet's number and arrival time mark where the old phase ended.
    update_keys(std::pair{pn, now}, true);
    set_key_discard_timer(now, sp);
  }
  return std::optional<uint64_t>(pn);
}

void Connection::note_authenticated_packet(Instant now, SpaceId sp, std::optional<EcnCodepoint> ecn,
                                           std::optional<uint64_t> number, bool spin) {
  // A nonzero count makes later Retry and Version Negotiation packets be ignored.
  ++authenticated_packet_count_;
  reset_keep_alive(now);
  reset_idle_timeout(now, sp);
  permit_idle_reset_ = true;
  PacketSpace& s = space(sp);
  // Once any packet arrives with an ECN mark, later ACKs carry ECN counts.
  receiving_ecn_ |= ecn.has_value();
  if (ecn) {
    switch (*ecn) {
      case EcnCodepoint::kEct0: ++s.ecn_counters.ect0; break;
      case EcnCodepoint::kEct1: ++s.ecn_counters.ect1; break;
      case EcnCodepoint::kCe:
        ++s.ecn_counters.ce;
        // A congestion-experienced mark forces the next ACK out immediately.
        s.pending_acks.set_immediate_ack_required();
        break;
    }
  }
  // Retry and Version Negotiation pass no number: they refresh the timers above but add nothing to
  // acknowledge.
  if (!number) return;
  s.pending_acks.insert_one(*number, now);
  // Only a packet at or above the largest seen updates the spin bit. A client sends back the
  // inverse of what it receives; a server echoes it.
  if (*number >= s.largest_received_pn) {
    s.largest_received_pn = *number;
    spin_ = is_client(side_) != spin;
  }
}

void Connection::set_error(ConnectionError e) {
  const bool first = !error_.has_value();
  error_ = e;
  if (first) events_.push_back(event::ConnectionLost{std::move(e)});
}

// ---- Dispatch by state ----------------------------------------------------------------------

std::optional<ConnectionError> Connection::process_decrypted_packet(Instant now, const SocketAddr& remote,
                                                                         std::optional<uint64_t> number,
                                                                         Packet packet) {
  // Once established, Data-space packets (0-RTT and 1-RTT) go to the full frame handler. Late
  // Initial and Handshake packets get only the handshake frame set.
  if (state_.is_established()) {
    if (packet.header.space() == SpaceId::kData && number) {
      if (auto r = process_payload(now, remote, *number, std::move(packet)); !r) {
        return std::optional<ConnectionError>(ConnectionError(std::move(r.error())));
      }
    } else if (number) {
      if (auto r = process_early_payload(now, std::move(packet)); !r) {
        return std::optional<ConnectionError>(ConnectionError(std::move(r.error())));
      }
    } else {
      VLOG_TRACE(kLog, "discarding unexpected pre-handshake packet");
    }
    return {};
  }
  // While closed, frames are only scanned for the peer's Close.
  if (state_.is_closed_state()) {
    if (number) process_closed_packet(std::move(packet));
    return {};
  }
  // Draining and drained states ignore packets. Any other state is still the handshake.
  if (state_.is_draining() || state_.is_drained()) return {};
  return on_handshake_packet(now, remote, number, std::move(packet));
}

void Connection::process_closed_packet(Packet packet) {
  auto it = Iter::make(std::move(packet.payload).freeze());
  if (!it) return;
  while (auto f = it->next()) {
    // A frame that fails to decode is logged and skipped, and the scan goes on.
    if (!*f) {
      VLOG_DEBUG(kLog, "frame decoding error: {:?}", f->error().to_string());
      continue;
    }
    if (std::holds_alternative<frame::Padding>(**f)) continue;
    stats_.frame_rx.record(**f);
    // The peer's Close moves the connection to Draining and ends the scan.
    if (std::holds_alternative<Close>(**f)) {
      VLOG_TRACE(kLog, "draining");
      state_ = State{State::Draining{}};
      return;
    }
  }
}

std::optional<ConnectionError> Connection::on_handshake_packet(Instant now, const SocketAddr& remote,
                                                                    std::optional<uint64_t> number,
                                                                    Packet packet) {
  auto as_conn_error = [](vorn::Result<void, TransportError> r) -> std::optional<ConnectionError> {
    if (!r) return ConnectionError(std::move(r.error()));
    return std::nullopt;
  };

  if (const auto* retry = std::get_if<RetryHeader>(&packet.header)) {
    (void)retry;
    // Only a server can send a Retry, so a server receiving one treats it as a violation. An
    // invalid Retry at a client is dropped without error.
    if (is_server(side_)) {
      return std::optional<ConnectionError>(ConnectionError(TransportError::protocol_violation("client sent Retry")));
    }
    if (!accept_retry(now, packet)) VLOG_TRACE(kLog, "discarding invalid Retry");
    return {};
  }

  if (const auto* vn = std::get_if<VersionNegotiateHeader>(&packet.header)) {
    (void)vn;
    // A Version Negotiation counts only at a client that has not yet authenticated anything from
    // the server.
    if (is_server(side_) || authenticated_packet_count_ > 0) return {};
    std::span<const uint8_t> p = packet.payload.span();
    // The payload is a list of 4-byte big-endian versions. Trailing bytes short of four are
    // ignored.
    for (size_t i = 0; i + 4 <= p.size(); i += 4) {
      const uint32_t v = (uint32_t{p[i]} << 24) | (uint32_t{p[i + 1]} << 16) | (uint32_t{p[i + 2]} << 8) | p[i + 3];
      if (v == version_) return {};  // a forgery: the server did speak our version
    }
    VLOG_DEBUG(kLog, "remote doesn't support our version");
    // Counting it as authenticated means any later Version Negotiation is ignored.
    note_authenticated_packet(now, SpaceId::kInitial, std::nullopt, std::nullopt, false);
    return std::optional<ConnectionError>(ConnectionError(ConnectionError::VersionMismatch{}));
  }

  if (const auto* ih = std::get_if<InitialHeader>(&packet.header)) {
    State::Handshake* hs = state_.handshake();
    // A client adopts the source CID of the server's first Initial as the peer's CID. After that,
    // and on a server, Initials with any other source CID are dropped.
    if (is_client(side_) && !hs->peer_cid_fixed) {
      VLOG_TRACE(kLog, "switching remote CID to {}", ih->src_cid);
      rem_cids_.update_initial_cid(ih->src_cid);
      peer_handshake_cid_ = ih->src_cid;
      peer_first_src_cid_ = ih->src_cid;
      hs->peer_cid_fixed = true;
    } else if (ih->src_cid != peer_handshake_cid_) {
      VLOG_DEBUG(kLog, "discarding packet with mismatched remote CID: {} != {}", peer_handshake_cid_, ih->src_cid);
      return {};
    }
    return as_conn_error(process_early_payload(now, std::move(packet)));
  }

  const auto& lh = std::get_if<LongHeader>(&packet.header);
  if (lh != nullptr && lh->type == LongType::kHandshake) {
    if (lh->src_cid != peer_handshake_cid_) {
      VLOG_DEBUG(kLog, "discarding packet with mismatched remote CID: {} != {}", peer_handshake_cid_, lh->src_cid);
      return {};
    }
    // A Handshake packet from the peer marks the path as validated.
    on_path_validated();
    if (auto r = process_early_payload(now, std::move(packet)); !r) return std::optional<ConnectionError>(ConnectionError(std::move(r.error())));
    // Stop if the payload closed the connection.
    if (state_.is_closed()) return {};
    // The handshake completes only once the crypto session says it is no longer handshaking. Until
    // then, more Handshake packets are awaited.
    if (!crypto_ || crypto_->is_handshaking()) {
      VLOG_TRACE(kLog, "handshake ongoing");
      return {};
    }
    // Only a client checks the server's transport parameters at this point.
    if (is_client(side_)) {
      if (auto r = complete_client_handshake(now); !r) return std::optional<ConnectionError>(ConnectionError(std::move(r.error())));
    }
    // Connected is raised, then the state switches to Established.
    events_.push_back(event::Connected{});
    state_ = State{State::Established{}};
    VLOG_TRACE(kLog, "established");
    return {};
  }

  // During the handshake, 0-RTT packets go to the full frame handler, which refuses CRYPTO frames
  // and application closes in them. Any other packet kind is dropped.
  if (lh != nullptr && lh->type == LongType::kZeroRtt && number) {
    return as_conn_error(process_payload(now, remote, *number, std::move(packet)));
  }
  return {};
}

bool Connection::accept_retry(Instant now, const Packet& packet) {
  const auto& h = std::get<RetryHeader>(packet.header);
  State::Handshake* hs = state_.handshake();
  // Once the server has spoken (an Initial, or an earlier Retry) a Retry is too late, and
  // one that names our own destination ID as its source is not from the server we
  // dialled (RFC 9000 §17.2.5.2).
  if (authenticated_packet_count_ > 0 || packet.payload.size() <= kResetTokenSize) return false;
  // The Retry is refused when its source CID equals our current remote CID, or when there is no
  // crypto session or handshake state.
  if (h.src_cid == rem_cids_.active() || !crypto_ || hs == nullptr) return false;
  // The Retry integrity tag is checked against the current remote CID.
  if (!crypto_->is_valid_retry(rem_cids_.active(), packet.header_data.span(), packet.payload.span())) {
    return false;
  }
  VLOG_TRACE(kLog, "retrying with CID {}", h.src_cid);
  // Accepting the Retry counts as authentication, so any later Retry is refused.
  note_authenticated_packet(now, SpaceId::kInitial, std::nullopt, std::nullopt, false);
  retry_src_cid_ = h.src_cid;
  rem_cids_.update_initial_cid(h.src_cid);
  peer_handshake_cid_ = h.src_cid;

  PacketSpace& old = space(SpaceId::kInitial);
  // Packet 0 was our first Initial; it leaves the in-flight accounting.
  if (auto first = old.take(0)) {
    // The Retry proves the server got our first Initial.
    remove_in_flight(*first);
  }
  // Packet numbers continue from the old space instead of restarting at zero.
  const uint64_t next_pn = old.next_packet_number;
  // These values are read before discard_space drops the old space. The ClientHello is resent from
  // offset 0 under Initial keys derived from the Retry's source CID.
  Bytes client_hello = hs->saved_client_hello.value_or(Bytes());
  discard_space(now, SpaceId::kInitial);
  PacketSpace fresh;
  auto keys = crypto_->initial_keys(h.src_cid, side_);
  if (!keys) {
    VLOG_ERROR(kLog, "internal invariant failure: no Initial keys after Retry");
    return false;
  }
  fresh.crypto = std::move(*keys);
  fresh.next_packet_number = next_pn;
  // crypto_offset points past the ClientHello, so later handshake data continues after it.
  fresh.crypto_offset = client_hello.size();
  fresh.pending.crypto_due.push_back(frame::Crypto{0, client_hello});
  spaces_[static_cast<size_t>(SpaceId::kInitial)] = std::move(fresh);
  // No early data is ever sent, so nothing in the Data space needs rewinding.

  const size_t token_len = packet.payload.size() - kResetTokenSize;
  // Everything but the trailing kResetTokenSize bytes, which hold the integrity tag, becomes the
  // retry token.
  retry_token_ = Bytes::copy_from(packet.payload.span().first(token_len));
  // The handshake state starts over from its defaults.
  state_ = State{State::Handshake{}};
  return true;
}

vorn::Result<void, TransportError> Connection::complete_client_handshake(Instant now) {
  auto tp = crypto_->transport_parameters();
  // Both a missing parameter set and one that failed to parse end the handshake with an error.
  if (!tp) return vorn::err(TransportError(Code::crypto(109), "transport parameters missing"));
  if (!*tp) return vorn::err(std::move(tp->error()));
  TransportParameters params = std::move(**tp);
  // The reset token goes to the endpoint so it can recognise stateless resets for this remote.
  if (params.stateless_reset_token) {
    endpoint_events_.push_back(endpoint_event::ResetToken{path_.remote, *params.stateless_reset_token});
  }
  if (auto r = handle_peer_params(std::move(params)); !r) return r;
  // The client issues its own connection IDs only after the peer's parameters are accepted.
  issue_first_cids(now);
  return {};
}

void Connection::on_path_validated() { path_.validated = true; }

void Connection::set_key_discard_timer(Instant now, SpaceId sp) {
  Instant start = now;
  // While 0-RTT keys remain, the timer counts from now. Otherwise it counts from when the previous
  // key phase ended. Example: a phase that ended at t with a 100 ms PTO discards its keys at t +
  // 300 ms.
  if (!zero_rtt_crypto_) {
    if (!prev_crypto_ || !prev_crypto_->end_packet) {
      VLOG_ERROR(kLog, "internal invariant failure: key discard timer without a phase end");
      return;
    }
    start = prev_crypto_->end_packet->second;
  }
  timers_.set(Timer::kKeyDiscard, start + pto(sp) * 3);
}

// ---- Frames of Initial and Handshake packets -----------------------------------------------

vorn::Result<void, TransportError> Connection::process_early_payload(Instant now, Packet packet) {
  const SpaceId sp = packet.header.space();
  // The length is read before the payload moves into the iterator, because read_crypto needs it.
  const size_t payload_len = packet.payload.size();
  auto it = Iter::make(std::move(packet.payload).freeze());
  if (!it) return vorn::err(std::move(it.error()));
  bool ack_eliciting = false;
  while (auto f = it->next()) {
    if (!*f) return vorn::err(f->error().to_transport_error());
    const Frame& frame = **f;
    if (std::holds_alternative<frame::Padding>(frame)) continue;
    stats_.frame_rx.record(frame);
    ack_eliciting |= is_ack_eliciting(frame);
    // PING needs nothing beyond the ack-eliciting flag set above.
    if (std::holds_alternative<frame::Ping>(frame)) continue;
    if (const auto* c = std::get_if<frame::Crypto>(&frame)) {
      if (auto r = read_crypto(sp, *c, payload_len); !r) return r;
    } else if (const auto* a = std::get_if<frame::Ack>(&frame)) {
      if (auto r = on_ack_received(now, sp, *a); !r) return r;
    } else if (const auto* c = std::get_if<Close>(&frame)) {
      set_error(close_error(*c));
      state_ = State{State::Draining{}};
      return {};
    } else {
      // Any frame other than PADDING, PING, CRYPTO, ACK and Close is a protocol violation in
      // Initial and Handshake packets.
      return vorn::err(TransportError(Code::kProtocolViolation, "illegal frame type in handshake", frame.ty()));
    }
  }
  // Ack-eliciting Initial and Handshake packets are acknowledged without delay.
  if (ack_eliciting) space(sp).pending_acks.set_immediate_ack_required();
  write_crypto();
  return {};
}

// ---- Frames of 0-RTT and 1-RTT packets -------------------------------------------------------

vorn::Result<void, TransportError> Connection::process_payload(Instant now, const SocketAddr& remote,
                                                               uint64_t number, Packet packet) {
  const bool zero_rtt = packet.header.is_0rtt();
  const size_t payload_len = packet.payload.size();
  auto it = Iter::make(std::move(packet.payload).freeze());
  if (!it) return vorn::err(std::move(it.error()));
  PacketSpace& data = space(SpaceId::kData);
  bool ack_eliciting = false;
  bool probing = true;
  // A Close is held until every frame has run, so the packet's other frames still take effect.
  std::optional<Close> close;

  while (auto next = it->next()) {
    if (!*next) return vorn::err(next->error().to_transport_error());
    Frame& frame = **next;
    if (std::holds_alternative<frame::Padding>(frame)) continue;
    stats_.frame_rx.record(frame);
    VLOG_TRACE(kLog, "got frame {}", frame.debug_string());
    // In 0-RTT packets, CRYPTO frames and application closes are refused.
    if (zero_rtt && (std::holds_alternative<frame::Crypto>(frame) ||
                     (std::holds_alternative<Close>(frame) && std::get<Close>(frame).is_application()))) {
      return vorn::err(TransportError(Code::kProtocolViolation, "illegal frame type in 0-RTT", frame.ty()));
    }
    ack_eliciting |= is_ack_eliciting(frame);
    probing &= is_probing(frame);

    vorn::Result<void, TransportError> r = std::visit(
        vorn::Overloaded{
            [&](const frame::Padding&) -> vorn::Result<void, TransportError> { return {}; },
            [&](const frame::Ping&) -> vorn::Result<void, TransportError> { return {}; },
            [&](const frame::Crypto& c) { return read_crypto(SpaceId::kData, c, payload_len); },
            [&](const frame::Ack& a) { return on_ack_received(now, SpaceId::kData, a); },
            [&](const frame::AckFrequency& a) -> vorn::Result<void, TransportError> {
              auto& last = ack_frequency_.last_ack_frequency_sequence;
              // An ACK_FREQUENCY frame whose sequence is not above the last one seen is stale and
              // ignored.
              if (last && a.sequence <= *last) return {};
              last = a.sequence;
              // kMinAckDelayMicros is the minimum we advertise, so any smaller request is a
              // violation.
              if (a.request_max_ack_delay < kMinAckDelayMicros) {
                return vorn::err(TransportError::protocol_violation(
                    "Requested Max Ack Delay in ACK_FREQUENCY frame is less than min_ack_delay"));
              }
              // Far beyond any sane value; bounded so that the duration cannot overflow.
              const uint64_t us = std::min<uint64_t>(a.request_max_ack_delay, uint64_t{1} << 40);
              ack_frequency_.max_ack_delay = std::chrono::microseconds(static_cast<int64_t>(us));
              data.pending_acks.set_ack_frequency_params(a.ack_eliciting_threshold, a.reordering_threshold);
              // If ack-eliciting packets are already waiting, the timer is rearmed from the
              // earliest of them with the new delay. Example: earliest at t with a new delay of 25
              // ms fires at t + 25 ms.
              if (auto t = data.pending_acks.earliest_ack_eliciting_since_last_ack_sent()) {
                timers_.set(Timer::kMaxAckDelay, *t + ack_frequency_.max_ack_delay);
              }
              return {};
            },
            [&](const frame::ImmediateAck&) -> vorn::Result<void, TransportError> {
              data.pending_acks.set_immediate_ack_required();
              return {};
            },
            [&](const Close& c) -> vorn::Result<void, TransportError> {
              close = c;
              return {};
            },
            [&](const frame::PathChallenge& c) -> vorn::Result<void, TransportError> {
              // When the response queue is full the challenge is dropped, but that is not an
              // error.
              if (!path_responses_.push(number, c.token, remote)) {
                VLOG_TRACE(kLog, "ignoring excessive PATH_CHALLENGE");
              }
              // A challenge on the current path makes the highest space send a packet at once: an
              // IMMEDIATE_ACK if the peer supports it, otherwise a PING. That packet then carries
              // the queued response.
              if (remote == path_.remote) {
                PacketSpace& hs = space(highest_space_);
                if (peer_supports_ack_frequency()) {
                  hs.immediate_ack_due = true;
                } else {
                  hs.ping_due = true;
                }
              }
              return {};
            },
            [&](const frame::PathResponse& p) -> vorn::Result<void, TransportError> {
              // Only a response that matches our outstanding challenge and comes from the current
              // remote validates the path.
              if (path_.challenge && *path_.challenge == p.token && remote == path_.remote) {
                VLOG_TRACE(kLog, "new path validated");
                timers_.stop(Timer::kPathValidation);
                path_.challenge.reset();
                path_.validated = true;
                // Validating the new path also cancels any challenge still pending on the previous
                // one.
                if (prev_path_) {
                  prev_path_->path.challenge.reset();
                  prev_path_->path.challenge_pending = false;
                }
              } else {
                VLOG_DEBUG(kLog, "ignoring invalid PATH_RESPONSE");
              }
              return {};
            },
            [&](const frame::RetireConnectionId& f) -> vorn::Result<void, TransportError> {
              // The retirement is checked against the peer's active_connection_id_limit, and its
              // result travels in the endpoint event.
              auto more = local_cids_.on_cid_retirement(f.sequence, peer_params_.active_connection_id_limit.value());
              if (!more) return vorn::err(std::move(more.error()));
              endpoint_events_.push_back(endpoint_event::RetireConnectionId{now, f.sequence, *more});
              return {};
            },
            [&](const frame::NewConnectionId& f) { return on_new_connection_id(f); },
            [&](const frame::NewToken& t) -> vorn::Result<void, TransportError> {
              // Only servers issue NEW_TOKEN, and an empty token is an encoding error.
              if (is_server(side_)) return vorn::err(TransportError::protocol_violation("client sent NEW_TOKEN"));
              if (t.token.empty()) return vorn::err(TransportError::frame_encoding_error("empty token"));
              VLOG_TRACE(kLog, "got new token");
              // A copy: the token outlives this datagram's buffer.
              if (token_store_ && !server_name_.empty()) {
                token_store_->insert(server_name_, Bytes::copy_from(t.token.span()));
              }
              return {};
            },
            [&](const frame::Datagram& d) { return on_datagram_frame(d.data); },
            [&](const frame::HandshakeDone&) -> vorn::Result<void, TransportError> {
              if (is_server(side_)) {
                return vorn::err(TransportError::protocol_violation("client sent HANDSHAKE_DONE"));
              }
              // HANDSHAKE_DONE confirms the handshake. The Handshake space is discarded if it
              // still has keys.
              if (space(SpaceId::kHandshake).crypto) discard_space(now, SpaceId::kHandshake);
              events_.push_back(event::HandshakeConfirmed{});
              VLOG_TRACE(kLog, "handshake confirmed");
              return {};
            },
            [&](const auto&) { return on_stream_frame(now, frame, payload_len); },
        },
        frame);
    if (!r) return r;
  }

  // When the ACK may wait, the max-ack-delay timer is armed from this packet's arrival.
  if (data.pending_acks.packet_received(now, number, ack_eliciting, data.dedup)) {
    timers_.set(Timer::kMaxAckDelay, now + ack_frequency_.max_ack_delay);
  }
  // This runs once per packet, after all of its stream frames.
  after_stream_frames();

  // The peer's Close takes effect only after the rest of the packet: the error is recorded, the
  // connection drains, and send_close_ is set.
  if (close) {
    set_error(close_error(*close));
    state_ = State{State::Draining{}};
    send_close_ = true;
  }
  // A client never migrates: packets from other addresses are not routed here.
  (void)probing;
  return {};
}

vorn::Result<void, TransportError> Connection::on_datagram_frame(Bytes payload) {
  const auto limit = config_->datagram_receive_buffer;
  // DATAGRAM frames are a protocol violation unless a receive buffer is configured. A datagram
  // larger than the whole buffer is also refused.
  if (!limit) return vorn::err(TransportError::protocol_violation("unexpected DATAGRAM frame"));
  if (payload.size() > *limit) return vorn::err(TransportError::protocol_violation("oversized datagram"));
  const bool was_empty = datagrams_.incoming.empty();
  // The oldest datagrams are evicted until the new one fits. Example: limit 1000 with three
  // 300-byte datagrams buffered and a new 250-byte one: one is dropped, leaving 600 + 250 = 850.
  while (!datagrams_.incoming.empty() && datagrams_.recv_buffered + payload.size() > *limit) {
    VLOG_DEBUG(kLog, "dropping stale datagram");
    datagrams_.recv_buffered -= datagrams_.incoming.front().size();
    datagrams_.incoming.pop_front();
  }
  datagrams_.recv_buffered += payload.size();
  // A copy, so that the datagram's whole receive buffer is not kept alive by a slice.
  datagrams_.incoming.push_back(Bytes::copy_from(payload.span()));
  // The event fires only when the queue was empty before this frame arrived.
  if (was_empty) events_.push_back(event::DatagramReceived{});
  return {};
}

std::optional<Bytes> Connection::recv_datagram() {
  if (datagrams_.incoming.empty()) return std::nullopt;
  Bytes b = std::move(datagrams_.incoming.front());
  datagrams_.incoming.pop_front();
  // The buffered total shrinks with each datagram taken, which frees room for new ones.
  datagrams_.recv_buffered -= b.size();
  return b;
}

}  // namespace ferrule::proto
