/*
 * Core of a QUIC connection: construction, event queues, timer dispatch, key installation,
 * overhead estimates and statistics. Events for the application and for the endpoint wait in two
 * FIFO queues, which poll and poll_endpoint_event drain. handle_timeout stops each expired timer
 * and then runs its action. set_space_keys is the one place that installs a space's keys and
 * raises highest_space_.
 */
#include "ferrule/proto/connection/connection.h"

#include <utility>

#include "ferrule/proto/connection/streams/streams_state.h"
#include "ferrule/proto/packet.h"
#include "vorn/oslog/log.h"

namespace ferrule::proto {

namespace {
constexpr std::string_view kLog = "ferrule_proto::connection";

// A null generator is replaced, since the packet-number filter is built from *rng_ during
// construction.
std::unique_ptr<Rng> rng_or_default(std::unique_ptr<Rng> rng) {
  if (rng) return rng;
  return std::make_unique<SystemRng>();
}
}  // namespace

// Without a config the defaults are used. streams_ points at the supplied stub if there is one.
// Otherwise it points at stream_state_, which poll reads either way.
Connection::Connection(ConnectionParams p)
    : side_(p.side),
      config_(p.config ? std::move(p.config) : std::make_shared<const TransportConfig>()),
      version_(p.version),
      rng_(rng_or_default(std::move(p.rng))),
      crypto_(std::move(p.crypto)),
      grease_quic_bit_(p.grease_quic_bit),
      pn_filter_(*rng_),
      init_cid_(p.init_cid),
      handshake_cid_(p.loc_cid),
      rem_cids_(p.rem_cid),
      retry_token_(std::move(p.token)),
      peer_handshake_cid_(p.rem_cid),
      local_cids_(p.loc_cid.size(), p.cid_lifetime, p.now),
      token_store_(std::move(p.token_store)),
      server_name_(std::move(p.server_name)),
      path_(PathData::create(p.remote, p.allow_mtud, std::nullopt, p.now, 0, *config_)),
      local_ip_(p.local_ip),
      stream_state_(std::make_unique<StreamsState>(p.side, StreamsLimits::from_config(*config_))),
      stub_streams_(std::move(p.streams)),
      streams_(stub_streams_ ? stub_streams_.get() : stream_state_.get()) {
  // A client chose the server's address itself, so it never limits what it sends there.
  if (is_client(side_)) path_.validated = true;
  // The spin bit stays off on one connection in eight (RFC 9000 §17.4).
  spin_enabled_ = config_->allow_spin_bit && rng_->below(8) != 0;
  // A zero idle timeout leaves idle_timeout_ unset, meaning no idle limit.
  if (config_->max_idle_timeout && config_->max_idle_timeout->value().value() != 0) {
    idle_timeout_ = config_->max_idle_timeout->duration();
  }
  if (crypto_) {
    // A client's first flight: Initial keys from the destination ID it chose, and the
    // ClientHello the session has already produced.
    auto keys = crypto_->initial_keys(init_cid_, side_);
    // Without Initial keys, nothing can be sent, so the connection is killed with an internal
    // error.
    if (keys) {
      set_space_keys(SpaceId::kInitial, std::move(*keys));
      write_crypto();
    } else {
      VLOG_ERROR(kLog, "internal invariant failure: no Initial keys");
      kill(TransportError(Code::kInternalError, "no Initial keys"));
    }
  }
}

Connection::~Connection() = default;

// ---- Events --------------------------------------------------------------------------

std::optional<Event> Connection::poll() {
  // Queued connection events come before stream events.
  if (!events_.empty()) {
    Event e = std::move(events_.front());
    events_.pop_front();
    return e;
  }
  if (std::optional<StreamEvent> e = stream_state_->poll()) return event::Stream{*e};
  return std::nullopt;
}

std::optional<EndpointEvent> Connection::poll_endpoint_event() {
  if (endpoint_events_.empty()) return std::nullopt;
  EndpointEvent e = std::move(endpoint_events_.front());
  endpoint_events_.pop_front();
  return e;
}

// ---- Timers --------------------------------------------------------------------------

void Connection::handle_timeout(Instant now) {
  // Timers are handled in enum order. Each is stopped before its action, so the action may set it
  // again.
  for (size_t i = 0; i < kTimerCount; ++i) {
    const Timer timer = static_cast<Timer>(i);
    if (!timers_.is_expired(timer, now)) continue;
    timers_.stop(timer);
    VLOG_TRACE(kLog, "timeout {}", to_string(timer));
    switch (timer) {
      case Timer::kLossDetection:
        on_loss_detection_timeout(now);
        break;
      case Timer::kIdle:
        VLOG_INFO(kLog, "[ferrule] idle timeout fired, killing connection");
        kill(ConnectionError::TimedOut{});
        break;
      case Timer::kClose:
        // The close period is over: the connection is drained, and the endpoint is told so it can
        // drop it.
        state_ = State{State::Drained{}};
        endpoint_events_.push_back(endpoint_event::Drained{});
        break;
      case Timer::kKeyDiscard:
        zero_rtt_crypto_.reset();
        prev_crypto_.reset();
        break;
      // Validation failed: go back to the previous path if one was kept, and stop challenging.
      case Timer::kPathValidation:
        VLOG_DEBUG(kLog, "path validation failed");
        if (prev_path_) {
          path_ = std::move(prev_path_->path);
          prev_path_.reset();
        }
        path_.challenge.reset();
        path_.challenge_pending = false;
        break;
      case Timer::kKeepAlive:
        ping();
        break;
      case Timer::kPacing:
        VLOG_TRACE(kLog, "pacing timer expired");
        break;
      case Timer::kPushNewCid:
        // Local connection IDs of this system never expire; the connection-ID handling
        // retires them here once they do.
        break;
      case Timer::kMaxAckDelay:
        VLOG_TRACE(kLog, "max ack delay reached");
        // Only the Data space has a delayed-ack timer here.
        space(SpaceId::kData).pending_acks.on_max_ack_delay_timeout();
        break;
    }
  }
}

// ---- Application requests --------------------------------------------------------------

void Connection::close(Instant now, VarInt error_code, Bytes reason) {
  close_inner(now, ApplicationClose{error_code, std::move(reason)});
}

// Probes in the highest space that has keys.
void Connection::ping() { space(highest_space_).ping_due = true; }

// ---- Keys ------------------------------------------------------------------------------

void Connection::set_space_keys(SpaceId id, crypto::Keys keys) {
  space(id).crypto = std::move(keys);
  // A new key set starts a fresh count of packets sent with it.
  space(id).sent_with_keys = 0;
  if (id > highest_space_) highest_space_ = id;
  if (id == SpaceId::kData) {
    key_phase_size_ = space(id).crypto->packet.local->confidentiality_limit();
    // Leaves a margin of 10,000 packets below the confidentiality limit, floored at zero. Example:
    // 50,000 gives 40,000; 8,000 gives 0.
    key_phase_size_ = key_phase_size_ > 10'000 ? key_phase_size_ - 10'000 : 0;
  }
}

size_t Connection::tag_len(SpaceId id) const {
  const PacketSpace& sp = space(id);
  if (sp.crypto) return sp.crypto->packet.local->tag_len();
  // Without 1-RTT keys, Data packets go out under 0-RTT keys; with no keys at all the tag is 0.
  if (id == SpaceId::kData && zero_rtt_crypto_) return zero_rtt_crypto_->packet->tag_len();
  return 0;
}

size_t Connection::predict_1rtt_overhead(std::optional<uint64_t> pn) const {
  const PacketSpace& data = space(SpaceId::kData);
  const size_t pn_len =
      pn ? PacketNumber::for_sending(*pn, data.largest_acked_packet.value_or(0)).len() : 4;
  size_t tag = 16;
  if (data.crypto) {
    tag = data.crypto->packet.local->tag_len();
  } else if (zero_rtt_crypto_) {
    tag = zero_rtt_crypto_->packet->tag_len();
  }
  // Short header: one flag byte, the destination ID and the packet number, plus the tag. It
  // assumes 4 bytes for an unknown packet number and 16 bytes for the tag without keys. Example:
  // 8-byte ID, 2-byte number and 16-byte tag give 27.
  return 1 + rem_cids_.active().size() + pn_len + tag;
}

// ---- Statistics ------------------------------------------------------------------------

ConnectionStats Connection::stats() const {
  // A copy of the counters, filled in with the current path values.
  ConnectionStats s = stats_;
  s.path.rtt = path_.rtt.get();
  s.path.cwnd = path_.congestion->window();
  s.path.current_mtu = path_.current_mtu();
  return s;
}

}  // namespace ferrule::proto
