// Closing, draining, the idle and keep-alive timers and 1-RTT key phases.
#include <algorithm>

#include "ferrule/proto/connection/connection.h"
#include "vorn/oslog/log.h"

namespace ferrule::proto {

namespace {
constexpr std::string_view kLog = "ferrule_proto::connection";

Duration saturating_mul(Duration d, int64_t k) {
  if (d.count() > 0 && d.count() > Duration::max().count() / k) return Duration::max();
  return d * k;
}

Instant saturating_add(Instant t, Duration d) {
  if (d > Instant::max() - t) return Instant::max();
  return t + d;
}
}  // namespace

void Connection::close_inner(Instant now, Close reason) {
  if (state_.is_closed()) return;  // the first reason is the one the peer hears
  close_common();
  set_close_timer(now);
  send_close_ = true;
  state_ = State{State::Closed{std::move(reason)}};
}

void Connection::kill(ConnectionError reason) {
  close_common();
  error_ = reason;
  state_ = State{State::Drained{}};
  events_.emplace_back(event::ConnectionLost{std::move(reason)});
  endpoint_events_.push_back(endpoint_event::Drained{});
}

void Connection::close_common() {
  VLOG_TRACE(kLog, "connection closed");
  timers_.stop_all();
}

void Connection::set_close_timer(Instant now) {
  timers_.set(Timer::kClose, saturating_add(now, saturating_mul(pto(highest_space_), 3)));
}

void Connection::reset_idle_timeout(Instant now, SpaceId space) {
  if (!idle_timeout_) return;
  if (state_.is_closed()) {
    timers_.stop(Timer::kIdle);
    return;
  }
  // Never shorter than three probe timeouts, so a slow path is not mistaken for a dead one.
  const Duration dt = std::max(*idle_timeout_, saturating_mul(pto(space), 3));
  timers_.set(Timer::kIdle, saturating_add(now, dt));
}

void Connection::reset_keep_alive(Instant now) {
  if (!config_->keep_alive_interval || !state_.is_established()) return;
  timers_.set(Timer::kKeepAlive, saturating_add(now, *config_->keep_alive_interval));
}

void Connection::force_key_update() {
  if (!state_.is_established()) {
    VLOG_DEBUG(kLog, "ignoring forced key update in illegal state");
    return;
  }
  if (prev_crypto_) {
    VLOG_DEBUG(kLog, "ignoring redundant forced key update");
    return;
  }
  if (!next_crypto_) {
    // The TLS glue prepares the next generation along with the 1-RTT keys; without it
    // there is nothing to update to, and refusing every packet would be worse.
    VLOG_ERROR(kLog, "no prepared 1-RTT keys for a key update");
    key_phase_size_ = UINT64_MAX;
    return;
  }
  update_keys(std::nullopt, false);
}

void Connection::update_keys(std::optional<std::pair<uint64_t, Instant>> end_packet, bool remote) {
  VLOG_TRACE(kLog, "executing key update");
  PacketSpace& data = space(SpaceId::kData);
  if (!next_crypto_ || !data.crypto) {
    VLOG_ERROR(kLog, "key update without prepared 1-RTT keys");
    kill(TransportError(Code::kInternalError, "key update without keys"));
    return;
  }
  const uint64_t limit = next_crypto_->local->confidentiality_limit();
  key_phase_size_ = limit > 10'000 ? limit - 10'000 : 0;
  crypto::KeyPair<crypto::PacketKey> old = std::exchange(data.crypto->packet, std::move(*next_crypto_));
  // Keep one generation prepared, so that a peer's update can be opened at once.
  next_crypto_.reset();
  prepare_next_1rtt_keys();
  prev_crypto_ = PrevCrypto{std::move(old), end_packet, remote};
  data.sent_with_keys = 0;
  key_phase_ = !key_phase_;
}

}  // namespace ferrule::proto
