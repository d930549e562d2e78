/*
 * A BBR-style congestion controller. on_sent, on_ack and on_congestion_event only record packet
 * numbers, bandwidth samples, the minimum RTT and lost bytes; on_end_acks, after each batch of
 * acks, then updates in fixed order the round count, recovery state, gain cycle, full-bandwidth
 * check, mode, pacing rate and windows. Modes run Startup, Drain, ProbeBw, with ProbeRtt when none
 * has started within 10 s outside app-limited periods.
 */
#include "ferrule/proto/congestion/bbr.h"

#include "congestion/saturating.h"
#include "ferrule/proto/rtt_estimator.h"

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>

namespace ferrule::proto::congestion {

using namespace std::chrono_literals;

namespace {

constexpr Duration kMinRttExpiry = 10s;
constexpr Duration kProbeRttTime = 200ms;
// Startup bandwidth must grow 25% per round; three rounds short of that mark full bandwidth.
constexpr float kStartupGrowthTarget = 1.25f;
constexpr uint64_t kStartupRoundsWithoutGrowth = 3;

// Used when no generator is configured, giving the controller its own seeded one.
std::shared_ptr<Rng> own_generator() {
  SystemRng system;
  return std::make_shared<SeededRng>(system.next_u64());
}

// Truncates to whole microseconds; zero and negative durations give 0.
uint64_t whole_micros(Duration d) {
  return d <= Duration::zero()
             ? 0
             : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

}  // namespace

std::unique_ptr<Controller> BbrConfig::build(Instant, uint16_t current_mtu) const {
  return std::make_unique<Bbr>(initial_window_, current_mtu, rng_);
}

// The minimum window is four packets: an mtu of 1200 gives 4,800 bytes.
Bbr::Bbr(uint64_t initial_window, uint16_t mtu, std::shared_ptr<Rng> rng)
    : config_initial_window_(initial_window),
      mtu_(mtu),
      rng_(rng ? std::move(rng) : own_generator()),
      cwnd_(initial_window),
      init_cwnd_(initial_window),
      min_cwnd_(4 * static_cast<uint64_t>(mtu)) {}

// Bandwidth times min RTT times gain: 1,250,000 per second over 40,000 µs is 50,000, or 100,000 at
// gain 2; a zero result falls back to init_cwnd_.
uint64_t Bbr::target_window(float gain) const {
  const uint64_t bw = max_bandwidth_.get_estimate();
  const unsigned __int128 bdp = static_cast<unsigned __int128>(bw) * whole_micros(min_rtt_);
  const uint64_t window =
      saturating_u64(static_cast<double>(gain) * static_cast<double>(bdp) / 1'000'000.0);
  if (window == 0) return init_cwnd_;
  return std::max(window, min_cwnd_);
}

bool Bbr::is_min_rtt_expired(Instant now, bool app_limited) const {
  if (app_limited) return false;
  return !probe_rtt_last_started_at_ || now - *probe_rtt_last_started_at_ > kMinRttExpiry;
}

void Bbr::on_sent(Instant now, uint64_t bytes, uint64_t last_packet_number) {
  max_sent_packet_number_ = last_packet_number;
  max_bandwidth_.on_sent(now, bytes);
}

void Bbr::on_ack(Instant now, Instant, uint64_t bytes, bool app_limited, const RttEstimator& rtt) {
  max_bandwidth_.on_ack(now, bytes, round_count_, app_limited);
  acked_bytes_ = saturating_add(acked_bytes_, bytes);
  // Takes the estimator's minimum when lower or when expired, so after expiry it can rise.
  if (is_min_rtt_expired(now, app_limited) || min_rtt_ > rtt.min()) min_rtt_ = rtt.min();
}

uint64_t Bbr::update_ack_aggregation(uint64_t newly_acked, Instant now) {
  const Duration since_epoch = now - aggregation_epoch_start_.value_or(now);
  const uint64_t expected =
      mul_div(max_bandwidth_.get_estimate(), whole_micros(since_epoch), 1'000'000);
  // Compares the bytes before this batch: 1,000,000 per second over 20 ms expects 20,000; with
  // 30,000 counted and 5,000 new the excess is 15,000.
  if (aggregation_epoch_bytes_ <= expected) {
    // Acknowledgements arrive no faster than the estimate: a new aggregation epoch.
    aggregation_epoch_bytes_ = newly_acked;
    aggregation_epoch_start_ = now;
    return 0;
  }
  aggregation_epoch_bytes_ = saturating_add(aggregation_epoch_bytes_, newly_acked);
  const uint64_t excess = aggregation_epoch_bytes_ - expected;
  max_ack_height_.update_max(round_count_, excess);
  return excess;
}

void Bbr::on_end_acks(Instant now, uint64_t in_flight, bool app_limited,
                      std::optional<uint64_t> largest_packet_number) {
  const uint64_t bytes_acked = max_bandwidth_.bytes_acked_this_window();
  const uint64_t excess_acked = update_ack_aggregation(bytes_acked, now);
  max_bandwidth_.end_acks();
  if (largest_packet_number) max_acked_packet_number_ = *largest_packet_number;

  bool is_round_start = false;
  // A round starts when the largest ack passes the end marker; the next round ends at the largest
  // packet sent so far.
  if (bytes_acked > 0) {
    is_round_start = max_acked_packet_number_ > current_round_trip_end_packet_number_;
    if (is_round_start) {
      current_round_trip_end_packet_number_ = max_sent_packet_number_;
      round_count_ += 1;
    }
  }

  update_recovery_state(is_round_start);

  if (mode_ == Mode::kProbeBw) update_gain_cycle_phase(now, in_flight);

  if (is_round_start && !is_at_full_bandwidth_) check_if_full_bandwidth_reached(app_limited);

  maybe_exit_startup_or_drain(now, in_flight);
  maybe_enter_or_exit_probe_rtt(now, is_round_start, in_flight, app_limited);

  calculate_pacing_rate();
  calculate_window(bytes_acked, excess_acked);
  calculate_recovery_window(bytes_acked, lost_bytes_, in_flight);

  prev_in_flight_count_ = in_flight;
  // Cleared only after every step above has read the losses reported since the previous call.
  lost_bytes_ = 0;
}

void Bbr::update_recovery_state(bool is_round_start) {
  const bool has_losses = lost_bytes_ > 0;
  // Each loss moves the end of recovery out to the largest packet sent.
  if (has_losses) end_recovery_at_packet_number_ = max_sent_packet_number_;
  switch (recovery_state_) {
    case RecoveryState::kNotInRecovery:
      if (has_losses) {
        recovery_state_ = RecoveryState::kConservation;
        recovery_window_ = 0;
        // Conservation lasts at least one full round.
        current_round_trip_end_packet_number_ = max_sent_packet_number_;
      }
      break;
    case RecoveryState::kConservation:
    case RecoveryState::kGrowth:
      if (recovery_state_ == RecoveryState::kConservation && is_round_start) {
        recovery_state_ = RecoveryState::kGrowth;
      }
      // Recovery ends only on a loss-free batch whose largest ack is past that point.
      if (!has_losses && max_acked_packet_number_ > end_recovery_at_packet_number_) {
        recovery_state_ = RecoveryState::kNotInRecovery;
      }
      break;
  }
}

void Bbr::update_gain_cycle_phase(Instant now, uint64_t in_flight) {
  bool should_advance = last_cycle_start_ && now - *last_cycle_start_ > min_rtt_;
  // Probing up lasts until the pipe actually holds the extra data (or losses say stop).
  if (pacing_gain_ > 1.0f && lost_bytes_ == 0 &&
      prev_in_flight_count_ < target_window(pacing_gain_)) {
    should_advance = false;
  }
  // Draining down ends as soon as the queue is gone.
  if (pacing_gain_ < 1.0f && in_flight <= target_window(1.0f)) should_advance = true;
  if (!should_advance) return;

  cycle_offset_ = static_cast<uint8_t>((cycle_offset_ + 1) % 8);
  last_cycle_start_ = now;
  const float next_gain = kPacingGainCycle[cycle_offset_];
  // Leaving a drain phase for gain 1 while the flight exceeds the BDP advances the offset but
  // keeps the lower gain.
  if (pacing_gain_ < 1.0f && std::fabs(next_gain - 1.0f) < FLT_EPSILON &&
      in_flight > target_window(1.0f)) {
    return;  // keep draining the queue before cruising
  }
  pacing_gain_ = next_gain;
}

void Bbr::check_if_full_bandwidth_reached(bool app_limited) {
  if (app_limited) return;
  const uint64_t bw = max_bandwidth_.get_estimate();
  // 1,000,000 last round sets a 1,250,000 target; a sample of 1,200,000 counts as a round without
  // growth, and one such round ends Startup growth during recovery.
  const uint64_t target = saturating_u64(static_cast<double>(bw_at_last_round_) *
                                         static_cast<double>(kStartupGrowthTarget));
  if (bw >= target) {
    bw_at_last_round_ = bw;
    rounds_without_bw_gain_ = 0;
    max_ack_height_.reset();
    return;
  }
  rounds_without_bw_gain_ += 1;
  if (rounds_without_bw_gain_ >= kStartupRoundsWithoutGrowth || in_recovery()) {
    is_at_full_bandwidth_ = true;
  }
}

void Bbr::maybe_exit_startup_or_drain(Instant now, uint64_t in_flight) {
  if (mode_ == Mode::kStartup && is_at_full_bandwidth_) {
    mode_ = Mode::kDrain;
    pacing_gain_ = kDrainGain;
    cwnd_gain_ = kHighCwndGain;
  }
  // Drain can end in the call that began it if the flight is already within the BDP.
  if (mode_ == Mode::kDrain && in_flight <= target_window(1.0f)) enter_probe_bw(now);
}

void Bbr::maybe_enter_or_exit_probe_rtt(Instant now, bool is_round_start, uint64_t in_flight,
                                        bool app_limited) {
  // Recording the start also restarts the 10 s expiry.
  if (is_min_rtt_expired(now, app_limited) && mode_ != Mode::kProbeRtt) {
    mode_ = Mode::kProbeRtt;
    pacing_gain_ = 1.0f;
    exit_probe_rtt_at_.reset();
    probe_rtt_last_started_at_ = now;
  }
  if (mode_ != Mode::kProbeRtt) return;
  if (!exit_probe_rtt_at_) {
    // Stay for kProbeRttTime once the flight has shrunk to the ProbeRtt window.
    if (in_flight < saturating_add(probe_rtt_window(), mtu_)) exit_probe_rtt_at_ = now + kProbeRttTime;
  } else if (is_round_start && now >= *exit_probe_rtt_at_) {
    if (!is_at_full_bandwidth_) {
      enter_startup();
    } else {
      enter_probe_bw(now);
    }
  }
}

void Bbr::enter_startup() {
  mode_ = Mode::kStartup;
  pacing_gain_ = kHighGain;
  cwnd_gain_ = kHighCwndGain;
}

void Bbr::enter_probe_bw(Instant now) {
  mode_ = Mode::kProbeBw;
  cwnd_gain_ = kProbeBwCwndGain;
  last_cycle_start_ = now;
  // Any phase but the 0.75 one: starting by draining would waste a cycle.
  uint8_t offset = static_cast<uint8_t>(rng_->below(7));
  if (offset != 0) offset += 1;
  cycle_offset_ = offset;
  pacing_gain_ = kPacingGainCycle[cycle_offset_];
}

void Bbr::calculate_pacing_rate() {
  const uint64_t bw = max_bandwidth_.get_estimate();
  if (bw == 0) return;
  const uint64_t target_rate =
      saturating_u64(static_cast<double>(bw) * static_cast<double>(pacing_gain_));
  if (is_at_full_bandwidth_) {
    pacing_rate_ = target_rate;
    return;
  }
  // The first rate is the initial window over the min RTT: 12,000 bytes over 40 ms gives 300,000
  // per second.
  if (pacing_rate_ == 0 && min_rtt_ != Duration::zero()) {
    pacing_rate_ = bandwidth_from_delta(init_cwnd_, min_rtt_);
    return;
  }
  // Never lowered during Startup.
  pacing_rate_ = std::max(pacing_rate_, target_rate);
}

void Bbr::calculate_window(uint64_t bytes_acked, uint64_t excess_acked) {
  // ProbeRtt leaves cwnd_ untouched, so the old window returns on exit.
  if (mode_ == Mode::kProbeRtt) return;
  uint64_t target = target_window(cwnd_gain_);
  target = saturating_add(target, is_at_full_bandwidth_ ? max_ack_height_.get() : excess_acked);
  if (is_at_full_bandwidth_) {
    // At full bandwidth the window grows by acked bytes but never past the target, so it can drop
    // to it.
    cwnd_ = std::min(target, saturating_add(cwnd_, bytes_acked));
  } else if (cwnd_ < target || acked_bytes_ < init_cwnd_) {
    cwnd_ = saturating_add(cwnd_, bytes_acked);
  }
  cwnd_ = std::max(cwnd_, min_cwnd_);
}

void Bbr::calculate_recovery_window(uint64_t bytes_acked, uint64_t bytes_lost, uint64_t in_flight) {
  if (!in_recovery()) return;
  const uint64_t floor = saturating_add(in_flight, bytes_acked);
  // Zero marks the first call of this recovery; the window starts from the flight plus this
  // batch's acks.
  if (recovery_window_ == 0) {
    recovery_window_ = std::max(min_cwnd_, floor);
    return;
  }
  // Losses larger than the window leave one mtu; 50,000 less 6,000 lost plus 3,000 acked in Growth
  // gives 47,000, above a floor of 43,000.
  recovery_window_ = recovery_window_ >= bytes_lost ? recovery_window_ - bytes_lost : mtu_;
  if (recovery_state_ == RecoveryState::kGrowth) {
    recovery_window_ = saturating_add(recovery_window_, bytes_acked);
  }
  recovery_window_ = std::max({recovery_window_, floor, min_cwnd_});
}

// Losses are only summed here; the next on_end_acks acts on them.
void Bbr::on_congestion_event(Instant, Instant, bool, bool, uint64_t lost_bytes) {
  lost_bytes_ = saturating_add(lost_bytes_, lost_bytes);
}

void Bbr::on_mtu_update(uint16_t new_mtu) {
  mtu_ = new_mtu;
  // The initial window is raised to at least the new minimum.
  min_cwnd_ = 4 * mtu_;
  init_cwnd_ = std::max(config_initial_window_, min_cwnd_);
  cwnd_ = std::max(cwnd_, min_cwnd_);
}

uint64_t Bbr::window() const {
  if (mode_ == Mode::kProbeRtt) return probe_rtt_window();
  // Recovery caps the window in Drain and ProbeBw but not in Startup.
  if (in_recovery() && mode_ != Mode::kStartup) return std::min(cwnd_, recovery_window_);
  return cwnd_;
}

CongestionMetrics Bbr::metrics() const {
  // Multiplied by 8 to turn bytes into bits.
  return CongestionMetrics{window(), std::nullopt, pacing_rate_ * 8};
}

std::unique_ptr<Controller> Bbr::clone_box() const { return std::make_unique<Bbr>(*this); }

}  // namespace ferrule::proto::congestion
