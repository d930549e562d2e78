/*
 * Cubic congestion control over one shared state record that tracks the window, slow-start
 * threshold, recovery start, the window before the last reduction (w_max), the curve offset k and
 * fractional growth. On an ack, the window grows by the acked bytes in slow start; otherwise it
 * follows the larger of a cubic curve and a linear estimate, at most one datagram at a time. A
 * congestion event cuts the window and starts a new recovery period. It first saves a snapshot of
 * the state, which on_spurious_congestion_event can restore. The arithmetic works in datagram
 * units and multiplies by the MTU to get bytes.
 */
#include "ferrule/proto/congestion/cubic.h"

#include "congestion/saturating.h"
#include "ferrule/proto/rtt_estimator.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

namespace ferrule::proto::congestion {

namespace {

// kC scales the cubic term, in datagrams per second cubed; kBeta is the fraction of w_max kept
// after a reduction.
constexpr double kC = 0.4;
constexpr double kBeta = 0.7;

// Fractional seconds, so t, rtt and k can be combined in double arithmetic.
double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

std::unique_ptr<Controller> CubicConfig::build(Instant, uint16_t current_mtu) const {
  return std::make_unique<Cubic>(initial_window_, current_mtu);
}

Cubic::Cubic(uint64_t initial_window, uint16_t mtu) : mtu_(mtu), initial_window_(initial_window) {
  state_.window = initial_window;
}

void Cubic::on_ack(Instant now, Instant sent, uint64_t bytes, bool app_limited,
                   const RttEstimator& rtt) {
  if (app_limited) return;
  // Packets sent at or before the start of recovery were sent under the old window, so their acks
  // must not grow the new one.
  if (state_.recovery_start && sent <= *state_.recovery_start) return;

  if (state_.window < state_.ssthresh) {  // slow start
    state_.window = saturating_add(state_.window, bytes);
    return;
  }

  // First ack past slow start with no recovery period yet: start a curve epoch centred on the
  // current window, with k = 0, so the curve starts flat at w_max.
  if (!state_.recovery_start) {
    state_.recovery_start = now;
    state_.w_max = static_cast<double>(state_.window);
    state_.k = 0.0;
  }
  const double m = static_cast<double>(mtu_);
  const double t = seconds(now - *state_.recovery_start);
  const double rtt_s = seconds(rtt.get());
  const double window = static_cast<double>(state_.window);

  // Example: w_max 12000 bytes and MTU 1200 give 10 datagrams; with t + rtt - k = 1 s, this is 0.4
  // + 10 = 10.4 datagrams, or 12480 bytes.
  const double w_cubic = (kC * std::pow(t + rtt_s - state_.k, 3) + state_.w_max / m) * m;
  // Linear estimate that starts at kBeta of w_max and grows by 3 * 0.3 / 1.7, about 0.53
  // datagrams, per RTT of elapsed time.
  const double w_est =
      (state_.w_max / m * kBeta + 3.0 * (1.0 - kBeta) / (1.0 + kBeta) * t / rtt_s) * m;

  uint64_t target = state_.window;
  if (w_cubic < w_est) {
    target = std::max(state_.window, saturating_u64(w_est));  // TCP-friendly region
  } else if (state_.window < saturating_u64(w_cubic)) {
    // Growth toward the curve is spread over a window's worth of acks. Example: window 12000 and
    // w_cubic 12480 add 480 / 12000 * 1200 = 48 bytes to the target.
    target = saturating_add(state_.window, saturating_u64((w_cubic - window) / window * m));
  }

  // At most one datagram of growth per call, once a datagram's worth has accumulated.
  state_.cwnd_inc = saturating_add(state_.cwnd_inc, target - state_.window);
  // Increments add up in cwnd_inc until one MTU is reached; then exactly one MTU is added and any
  // excess is dropped. At 48 bytes per ack, that takes 25 acks.
  if (state_.cwnd_inc >= mtu_) {
    state_.window = saturating_add(state_.window, mtu_);
    state_.cwnd_inc = 0;
  }
}

void Cubic::on_congestion_event(Instant now, Instant sent, bool is_persistent_congestion,
                                bool is_ecn, uint64_t) {
  // One reduction per recovery period.
  if (state_.recovery_start && sent <= *state_.recovery_start) return;

  // ECN marks are never spurious, so only a loss keeps a snapshot to undo.
  if (!is_ecn) prev_state_ = state_;

  // Every packet sent up to now belongs to this recovery period, so their later losses or acks are
  // ignored.
  state_.recovery_start = now;
  const double window = static_cast<double>(state_.window);
  // Example: if window 12000 is still below the previous w_max of 20000, w_max becomes 12000 *
  // 0.85 = 10200 and ssthresh becomes 7140.
  state_.w_max = window < state_.w_max ? window * (1.0 + kBeta) / 2.0 : window;  // fast convergence
  state_.ssthresh = std::max(saturating_u64(state_.w_max * kBeta), 2 * mtu_);
  state_.window = state_.ssthresh;
  // k is the time in seconds for the curve to climb back to w_max. Example: w_max 12000 and MTU
  // 1200 give cbrt(10 * 0.3 / 0.4) = cbrt(7.5), about 1.96 s.
  state_.k = std::cbrt(state_.w_max / static_cast<double>(mtu_) * (1.0 - kBeta) / kC);
  state_.cwnd_inc = saturating_u64(static_cast<double>(state_.cwnd_inc) * kBeta);

  // This runs after the normal reduction, so w_max and ssthresh come from the already reduced
  // window. The window then drops to the two-datagram floor, and slow start begins again.
  if (is_persistent_congestion) {
    state_.recovery_start.reset();
    state_.w_max = static_cast<double>(state_.window);
    state_.ssthresh =
        std::max(saturating_u64(static_cast<double>(state_.window) * kBeta), 2 * mtu_);
    state_.cwnd_inc = 0;
    state_.window = 2 * mtu_;
  }
}

// The exchange clears the snapshot, so each snapshot is restored at most once. A restore happens
// only if it would raise the window.
void Cubic::on_spurious_congestion_event() {
  std::optional<State> prev = std::exchange(prev_state_, std::nullopt);
  if (prev && state_.window < prev->window) state_ = *prev;
}

// Raises the window to at least two of the new datagrams; it never shrinks it.
void Cubic::on_mtu_update(uint16_t new_mtu) {
  mtu_ = new_mtu;
  state_.window = std::max(state_.window, 2 * mtu_);
}

CongestionMetrics Cubic::metrics() const {
  return CongestionMetrics{state_.window, state_.ssthresh, std::nullopt};
}

std::unique_ptr<Controller> Cubic::clone_box() const { return std::make_unique<Cubic>(*this); }

}  // namespace ferrule::proto::congestion
