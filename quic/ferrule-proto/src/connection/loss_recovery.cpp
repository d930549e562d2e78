// Loss recovery (RFC 9002): ACK processing, RTT samples, loss detection by packet and time
// thresholds, persistent congestion, spurious losses, ECN validation and probe timeouts.
#include <algorithm>
#include <chrono>
#include <string>

#include "ferrule/proto/connection/connection.h"
#include "vorn/oslog/log.h"

namespace ferrule::proto {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kLog = "ferrule_proto::connection";
constexpr Duration kTimerGranularity = 1ms;
constexpr uint32_t kMaxPtoBackoffExponent = 16;
constexpr SpaceId kSpaces[] = {SpaceId::kInitial, SpaceId::kHandshake, SpaceId::kData};

Duration saturating_mul(Duration d, uint64_t k) {
  if (k != 0 && d.count() > 0 &&
      static_cast<uint64_t>(d.count()) > static_cast<uint64_t>(Duration::max().count()) / k) {
    return Duration::max();
  }
  return d * static_cast<int64_t>(k);
}

Duration saturating_add(Duration a, Duration b) {
  if (b > Duration::zero() && a > Duration::max() - b) return Duration::max();
  return a + b;
}

Instant saturating_add(Instant t, Duration d) {
  if (d > Instant::max() - t) return Instant::max();
  return t + d;
}

// The peer's ACK Delay field scaled by its exponent. A peer may send any 62-bit value, so
// the shift saturates instead of wrapping into a small delay.
Duration scaled_ack_delay(uint64_t field, uint64_t exponent) {
  uint64_t micros;
  if (field == 0) {
    micros = 0;
  } else if (exponent >= 64 || field > (UINT64_MAX >> exponent)) {
    micros = UINT64_MAX;
  } else {
    micros = field << exponent;
  }
  constexpr uint64_t kMaxMicros = static_cast<uint64_t>(Duration::max().count()) / 1000;
  if (micros > kMaxMicros) return Duration::max();
  return std::chrono::microseconds(static_cast<int64_t>(micros));
}

std::string numbers_text(const std::vector<uint64_t>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(v[i]);
  }
  return out + "]";
}

}  // namespace

// ---- ACKs ----------------------------------------------------------------------------

vorn::Result<void, TransportError> Connection::on_ack_received(Instant now, SpaceId space_id,
                                                               const frame::Ack& ack) {
  PacketSpace& sp = space(space_id);
  if (ack.largest >= sp.next_packet_number) {
    return vorn::err(TransportError::protocol_violation("unsent packet acked"));
  }

  const bool new_largest = !sp.largest_acked_packet || ack.largest > *sp.largest_acked_packet;
  bool largest_known = false;
  if (new_largest) {
    sp.largest_acked_packet = ack.largest;
    if (auto it = sp.sent_packets.find(ack.largest); it != sp.sent_packets.end()) {
      sp.largest_acked_packet_sent = it->second.sent_at;
      largest_known = true;
    }
  }

  // Ranges come highest first, and an ACK repeats old ones until it learns that we have
  // seen them: the walks below stop at the first range under every number they look for.

  // Every packet we called lost turned up after all: undo the congestion response.
  if (!sp.lost_packets.empty()) {
    const uint64_t lowest_lost = sp.lost_packets.begin()->first;
    for (auto it = ack.iter(); auto r = it.next();) {
      if (r->end <= lowest_lost) break;
      sp.lost_packets.erase(sp.lost_packets.lower_bound(r->start), sp.lost_packets.lower_bound(r->end));
    }
    if (sp.lost_packets.empty()) path_.congestion->on_spurious_congestion_event();
  }

  // Only numbers still in the sent map are visited, so a range claiming 2^62 packets costs
  // no more than the packets actually outstanding.
  ArrayRangeSet newly_acked;
  const auto skipped = space_id == SpaceId::kData ? pn_filter_.prev_skipped() : std::nullopt;
  const uint64_t lowest_sent = sp.sent_packets.empty() ? UINT64_MAX : sp.sent_packets.begin()->first;
  const uint64_t lowest = std::min(lowest_sent, skipped.value_or(UINT64_MAX));
  for (auto it = ack.iter(); auto r = it.next();) {
    if (r->end <= lowest) break;
    if (skipped && r->contains(*skipped)) {
      return vorn::err(TransportError::protocol_violation("unsent packet acked"));
    }
    if (r->end <= lowest_sent) continue;  // only the skipped number is looked for below
    for (auto p = sp.sent_packets.lower_bound(r->start); p != sp.sent_packets.end() && p->first < r->end;
         ++p) {
      newly_acked.insert_one(p->first);
    }
  }
  if (newly_acked.empty()) return {};

  bool ack_eliciting_acked = false;
  uint64_t newly_acked_count = 0;
  for (uint64_t pn : newly_acked.elements()) {
    std::optional<SentPacket> packet = sp.take(pn);
    if (!packet) continue;
    ++newly_acked_count;
    if (packet->acked_largest) {
      // The peer has seen our ACK of these; stop repeating them (RFC 9000 §13.2.4).
      sp.pending_acks.subtract_up_to(*packet->acked_largest);
    }
    ack_eliciting_acked |= packet->ack_eliciting;
    if (space_id == SpaceId::kData) {
      if (path_.mtud.on_acked(pn, packet->size)) {
        path_.congestion->on_mtu_update(path_.current_mtu());
      }
      ack_frequency_.on_acked(pn);
    }
    on_packet_acked(now, pn, std::move(*packet));
  }

  path_.congestion->on_end_acks(now, path_.in_flight.bytes, application_limited_,
                                sp.largest_acked_packet);

  if (new_largest && largest_known && ack_eliciting_acked) {
    const Duration ack_delay =
        space_id != SpaceId::kData
            ? Duration::zero()
            : std::min(ack_frequency_.peer_max_ack_delay,
                       scaled_ack_delay(ack.delay, peer_params_.ack_delay_exponent.value()));
    const Duration sample = std::max(now - sp.largest_acked_packet_sent, Duration::zero());
    path_.rtt.update(ack_delay, sample);
    if (!path_.first_packet_after_rtt_sample) {
      path_.first_packet_after_rtt_sample = std::pair{space_id, sp.next_packet_number};
    }
  }

  detect_lost_packets(now, space_id, true);

  if (peer_completed_address_validation()) pto_count_ = 0;

  if (path_.sending_ecn) {
    if (ack.ecn) {
      if (new_largest) {
        process_ecn(now, space_id, newly_acked_count, *ack.ecn, sp.largest_acked_packet_sent);
      }
    } else {
      VLOG_DEBUG(kLog, "ECN not acknowledged by peer");
      path_.sending_ecn = false;
    }
  }

  set_loss_detection_timer(now);
  return {};
}

void Connection::on_packet_acked(Instant now, uint64_t /*pn*/, SentPacket packet) {
  remove_in_flight(packet);
  if (packet.ack_eliciting && !path_.challenge) {
    path_.congestion->on_ack(now, packet.sent_at, packet.size, application_limited_, path_.rtt);
  }
  if (const Retransmits* r = packet.resendable.get()) {
    for (const auto& [id, code] : r->resets_due) streams_->on_reset_acked(id);
  }
  packet.stream_parts.for_each([&](const StreamMeta& m) { streams_->on_stream_frame_acked(m); });
}

void Connection::process_ecn(Instant now, SpaceId space_id, uint64_t newly_acked,
                             const EcnCounts& counts, Instant largest_sent_time) {
  EcnCounts& fb = space(space_id).ecn_feedback;
  std::string_view failure;
  if (counts.ect0 < fb.ect0) {
    failure = "peer ECT(0) count regression";
  } else if (counts.ect1 < fb.ect1) {
    failure = "peer ECT(1) count regression";
  } else if (counts.ce < fb.ce) {
    failure = "peer CE count regression";
  } else {
    const uint64_t ect0 = counts.ect0 - fb.ect0;
    const uint64_t ect1 = counts.ect1 - fb.ect1;
    const uint64_t ce = counts.ce - fb.ce;
    // Sums of 62-bit counts fit easily in 64 bits.
    if (ect0 + ect1 + ce < newly_acked) {
      failure = "ECN bleaching";
    } else if (ect0 + ce < newly_acked || ect1 != 0) {
      failure = "ECN corruption";
    } else {
      fb = counts;
      if (ce != 0) {
        ++stats_.path.congestion_events;
        path_.congestion->on_congestion_event(now, largest_sent_time, false, true, 0);
      }
      return;
    }
  }
  VLOG_DEBUG(kLog, "halting ECN due to verification failure: {}", failure);
  path_.sending_ecn = false;
  fb = EcnCounts{};
}

void Connection::remove_in_flight(const SentPacket& packet) {
  if (path_.remove_in_flight(packet.path_epoch, packet.size, packet.ack_eliciting)) return;
  if (prev_path_) prev_path_->path.remove_in_flight(packet.path_epoch, packet.size, packet.ack_eliciting);
}

// ---- Sent packets ----------------------------------------------------------------------

void Connection::track_sent(Instant now, SpaceId space_id, uint64_t pn, SentPacket packet) {
  PacketSpace& sp = space(space_id);
  const uint16_t size = packet.size;
  const bool ack_eliciting = packet.ack_eliciting;

  path_.in_flight.insert(size, ack_eliciting);
  if (!path_.first_packet) path_.first_packet = pn;

  if (ack_eliciting) {
    sp.unacked_non_ack_eliciting_tail = 0;
    sp.largest_ack_eliciting_sent = pn;
  } else if (++sp.unacked_non_ack_eliciting_tail > 1000) {
    // A long run of ACK-only packets nobody acknowledges: forget the oldest of them.
    auto oldest = sp.largest_ack_eliciting_sent
                      ? sp.sent_packets.upper_bound(*sp.largest_ack_eliciting_sent)
                      : sp.sent_packets.begin();
    if (oldest != sp.sent_packets.end()) {
      if (auto forgotten = sp.take(oldest->first)) remove_in_flight(*forgotten);
    }
  }
  sp.in_flight += size;
  sp.sent_packets.emplace(pn, std::move(packet));

  ++stats_.path.sent_packets;
  reset_keep_alive(now);
  if (size == 0) return;
  if (ack_eliciting) {
    sp.time_of_last_ack_eliciting_packet = now;
    // Sending alone may keep the connection alive for one idle period only.
    if (permit_idle_reset_) {
      reset_idle_timeout(now, space_id);
      permit_idle_reset_ = false;
    }
  }
  set_loss_detection_timer(now);
  path_.pacer.on_transmit(size);
}

// ---- Loss detection --------------------------------------------------------------------

void Connection::detect_lost_packets(Instant now, SpaceId space_id, bool due_to_ack) {
  PacketSpace& sp = space(space_id);
  const std::optional<uint64_t> mtu_probe =
      space_id == SpaceId::kData ? path_.mtud.in_flight_mtu_probe() : std::nullopt;

  const Duration rtt = std::max(path_.rtt.get(), path_.rtt.latest());
  const float delay_s =
      std::chrono::duration<float>(rtt).count() * config_->time_reorder_threshold;
  Duration loss_delay = kTimerGranularity;
  if (!(delay_s < std::chrono::duration<float>(Duration::max()).count())) {
    loss_delay = Duration::max();
  } else {
    loss_delay = std::max(
        std::chrono::duration_cast<Duration>(std::chrono::duration<float>(delay_s)), kTimerGranularity);
  }
  // Persistent congestion always allows for the Data space's max ACK delay (RFC 9002 §7.6.1).
  const Duration congestion_period = saturating_mul(pto(SpaceId::kData), config_->persistent_congestion_factor);

  sp.loss_time.reset();
  if (!sp.largest_acked_packet) return;
  const uint64_t largest_acked = *sp.largest_acked_packet;
  const uint64_t threshold = config_->packet_reorder_threshold;

  std::vector<uint64_t> lost;
  std::optional<uint64_t> lost_mtu_probe;
  uint64_t lost_bytes = 0;
  bool persistent_congestion = false;
  std::optional<Instant> persistent_start;
  std::optional<uint64_t> prev;

  for (auto it = sp.sent_packets.begin(); it != sp.sent_packets.end() && it->first < largest_acked; ++it) {
    const uint64_t pn = it->first;
    const SentPacket& info = it->second;
    // An acknowledged or missing packet in between breaks a run of losses.
    if (!prev || *prev + 1 != pn) persistent_start.reset();
    prev = pn;

    const bool by_count = largest_acked >= pn + threshold && pn + threshold >= pn;
    const bool by_time = now - info.sent_at >= loss_delay;
    if (by_count || by_time) {
      if (mtu_probe && pn == *mtu_probe) {
        // A lost probe says the size is too large, not that the path is congested.
        lost_mtu_probe = pn;
        continue;
      }
      lost.push_back(pn);
      lost_bytes += info.size;
      if (info.ack_eliciting && due_to_ack) {
        if (persistent_start) {
          if (info.sent_at - *persistent_start > congestion_period) persistent_congestion = true;
        } else if (path_.first_packet_after_rtt_sample &&
                   std::pair{space_id, pn} > *path_.first_packet_after_rtt_sample) {
          // Only losses after the first RTT sample say anything about the path.
          persistent_start = info.sent_at;
        }
      }
    } else {
      const Instant next = info.sent_at + loss_delay;
      if (!sp.loss_time || next < *sp.loss_time) sp.loss_time = next;
      persistent_start.reset();
    }
  }

  // Records are kept by packet number, and numbers are sent in order, so the expired ones are
  // all at the front: a sender that loses thousands of packets per round trip must not walk
  // every record on each ACK.
  const Duration record_age = saturating_mul(path_.rtt.pto_base(), 2);
  auto kept = sp.lost_packets.begin();
  while (kept != sp.lost_packets.end() && now - kept->second > record_age) ++kept;
  sp.lost_packets.erase(sp.lost_packets.begin(), kept);

  if (!lost.empty()) {
    const uint64_t old_in_flight = path_.in_flight.bytes;
    const Instant largest_lost_sent = sp.sent_packets.at(lost.back()).sent_at;
    stats_.path.lost_packets += lost.size();
    stats_.path.lost_bytes += lost_bytes;
    VLOG_TRACE(kLog, "packets lost: {}, bytes lost: {}", numbers_text(lost), lost_bytes);
    for (uint64_t pn : lost) {
      std::optional<SentPacket> packet = sp.take(pn);
      if (!packet) continue;
      remove_in_flight(*packet);
      packet->stream_parts.for_each([&](const StreamMeta& m) { streams_->on_stream_frame_lost(m); });
      sp.pending |= std::move(packet->resendable);
      path_.mtud.on_non_probe_lost(pn, packet->size);
      sp.lost_packets.emplace(pn, packet->sent_at);
    }

    if (path_.mtud.black_hole_detected(now)) {
      ++stats_.path.black_holes_detected;
      path_.congestion->on_mtu_update(path_.current_mtu());
      if (peer_params_.max_datagram_frame_size) {
        const uint64_t by_peer = peer_params_.max_datagram_frame_size->value();
        const size_t overhead = predict_1rtt_overhead(std::nullopt) + 9;
        const size_t mtu = path_.current_mtu();
        const uint64_t limit = std::min<uint64_t>(by_peer > 9 ? by_peer - 9 : 0,
                                                  mtu > overhead ? mtu - overhead : 0);
        if (datagrams_.drop_oversized(static_cast<size_t>(limit)) && datagrams_.send_blocked) {
          datagrams_.send_blocked = false;
          events_.push_back(event::DatagramsUnblocked{});
        }
      }
    }

    // Packets that only carried ACKs are not in flight and say nothing about congestion.
    if (path_.in_flight.bytes != old_in_flight) {
      ++stats_.path.congestion_events;
      path_.congestion->on_congestion_event(now, largest_lost_sent, persistent_congestion, false,
                                            lost_bytes);
    }
  }

  if (lost_mtu_probe) {
    if (std::optional<SentPacket> probe = sp.take(*lost_mtu_probe)) remove_in_flight(*probe);
    path_.mtud.on_probe_lost();
    ++stats_.path.lost_plpmtud_probes;
  }
}

std::optional<std::pair<Instant, SpaceId>> Connection::loss_time_and_space() const {
  std::optional<std::pair<Instant, SpaceId>> best;
  for (SpaceId id : kSpaces) {
    const auto& t = space(id).loss_time;
    if (t && (!best || *t < best->first)) best = std::pair{*t, id};
  }
  return best;
}

Duration Connection::pto(SpaceId space_id) const {
  const Duration base = path_.rtt.pto_base();
  if (space_id != SpaceId::kData) return base;
  return saturating_add(base, ack_frequency_.max_ack_delay_for_pto());
}

std::optional<std::pair<Instant, SpaceId>> Connection::pto_time_and_space(Instant now) const {
  const uint64_t backoff = uint64_t{1} << std::min(pto_count_, kMaxPtoBackoffExponent);
  Duration duration = saturating_mul(path_.rtt.pto_base(), backoff);

  if (!has_ack_eliciting_in_flight()) {
    // Nothing to lose, but until the peer has validated our address the server may be
    // stuck at its amplification limit waiting for us: probe from now on so that it gets
    // the bytes it needs (RFC 9002 Appendix A.8).
    if (peer_completed_address_validation()) return std::nullopt;
    const SpaceId probe_space = space(SpaceId::kHandshake).has_keys() ? SpaceId::kHandshake
                                                                      : SpaceId::kInitial;
    return std::pair{saturating_add(now, duration), probe_space};
  }

  std::optional<std::pair<Instant, SpaceId>> best;
  for (SpaceId id : kSpaces) {
    const PacketSpace& sp = space(id);
    if (sp.in_flight == 0) continue;
    if (id == SpaceId::kData) {
      // 1-RTT probes wait for the handshake (RFC 9002 §6.2.1).
      if (state_.is_handshake()) return best;
      duration = saturating_add(duration, saturating_mul(ack_frequency_.max_ack_delay_for_pto(), backoff));
    }
    if (!sp.time_of_last_ack_eliciting_packet) continue;
    const Instant t = saturating_add(*sp.time_of_last_ack_eliciting_packet, duration);
    if (!best || t < best->first) best = std::pair{t, id};
  }
  return best;
}

bool Connection::peer_completed_address_validation() const {
  if (is_server(side_) || state_.is_closed()) return true;
  return space(SpaceId::kHandshake).largest_acked_packet.has_value() ||
         space(SpaceId::kData).largest_acked_packet.has_value() ||
         (space(SpaceId::kData).has_keys() && !space(SpaceId::kHandshake).has_keys());
}

void Connection::set_loss_detection_timer(Instant now) {
  if (state_.is_closed()) return;  // stopped when the connection closed
  if (auto loss = loss_time_and_space()) {
    timers_.set(Timer::kLossDetection, loss->first);
    return;
  }
  // A server that may not send could not answer a probe timeout anyway.
  if (path_.anti_amplification_blocked(1)) {
    timers_.stop(Timer::kLossDetection);
    return;
  }
  if (!has_ack_eliciting_in_flight() && peer_completed_address_validation()) {
    timers_.stop(Timer::kLossDetection);
    return;
  }
  if (auto pto = pto_time_and_space(now)) {
    timers_.set(Timer::kLossDetection, pto->first);
  } else {
    timers_.stop(Timer::kLossDetection);
  }
}

void Connection::on_loss_detection_timeout(Instant now) {
  if (auto loss = loss_time_and_space()) {
    detect_lost_packets(now, loss->second, false);
    set_loss_detection_timer(now);
    return;
  }
  auto pto = pto_time_and_space(now);
  if (!pto) {
    VLOG_ERROR(kLog, "PTO expired while unset");
    return;
  }
  const SpaceId probe_space = pto->second;
  VLOG_TRACE(kLog, "PTO fired: in flight {}, count {}, space {}", path_.in_flight.bytes, pto_count_,
             to_string(probe_space));
  PacketSpace& sp = space(probe_space);
  // Two probes when data is outstanding, so that one loss does not stall recovery.
  const uint32_t probes = has_ack_eliciting_in_flight() ? 2 : 1;
  sp.probes_due = sp.probes_due > UINT32_MAX - probes ? UINT32_MAX : sp.probes_due + probes;
  if (pto_count_ != UINT32_MAX) ++pto_count_;
  set_loss_detection_timer(now);
}

void Connection::discard_space(Instant now, SpaceId space_id) {
  if (space_id == SpaceId::kData) return;  // 1-RTT keys are never discarded this way
  VLOG_TRACE(kLog, "discarding {} keys", to_string(space_id));
  if (space_id == SpaceId::kInitial && is_client(side_)) retry_token_ = Bytes();
  PacketSpace& sp = space(space_id);
  sp.crypto.reset();
  sp.time_of_last_ack_eliciting_packet.reset();
  sp.loss_time.reset();
  for (const auto& [pn, packet] : sp.sent_packets) remove_in_flight(packet);
  sp.sent_packets.clear();
  sp.in_flight = 0;
  set_loss_detection_timer(now);
}

}  // namespace ferrule::proto
