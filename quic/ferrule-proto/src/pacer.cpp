#include "ferrule/proto/pacer.h"

#include "congestion/saturating.h"
#include "vorn/oslog/log.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace ferrule::proto {

using congestion::mul_div;
using congestion::saturating_add;
using congestion::saturating_u64;

uint64_t optimal_capacity(Duration smoothed_rtt, uint64_t window, uint16_t mtu) {
  const uint64_t rtt_ns = static_cast<uint64_t>(std::max<int64_t>(smoothed_rtt.count(), 1));
  const uint64_t burst = std::clamp<uint64_t>(mul_div(window, 2'000'000, rtt_ns), 10 * uint64_t{mtu},
                                              256 * uint64_t{mtu});
  const uint64_t limit = std::max<uint64_t>(mul_div(window, 10'000'000, rtt_ns), mtu);
  return std::min(burst, limit);
}

Pacer::Pacer(Duration smoothed_rtt, uint64_t window, uint16_t mtu, Instant now)
    : capacity_(optimal_capacity(smoothed_rtt, window, mtu)),
      last_window_(window),
      last_mtu_(mtu),
      tokens_(capacity_),
      prev_(now) {}

namespace {

Instant saturating_after(Instant now, Duration d) {
  if (d > Instant::max() - now) return Instant::max();
  return now + d;
}

}  // namespace

std::optional<Instant> Pacer::delay(Duration smoothed_rtt, uint64_t bytes_to_send, uint16_t mtu,
                                    uint64_t window, Instant now) {
  if (window != last_window_ || mtu != last_mtu_) {
    capacity_ = optimal_capacity(smoothed_rtt, window, mtu);
    tokens_ = std::min(tokens_, capacity_);
    last_window_ = window;
    last_mtu_ = mtu;
  }

  if (tokens_ >= bytes_to_send) return std::nullopt;

  // Windows this large only come from controllers that pace themselves, if at all; the
  // 32-bit arithmetic below would not hold them either. A zero window never lets anything
  // through the congestion check, so there is nothing to pace.
  if (window > std::numeric_limits<uint32_t>::max() || window == 0) return std::nullopt;

  Duration elapsed = now - prev_;
  if (now < prev_) {
    VLOG_WARN("ferrule::pacing", "received a timestamp early than a previous recorded time, ignoring");
    elapsed = Duration::zero();
  }

  if (smoothed_rtt <= Duration::zero()) return std::nullopt;

  const uint64_t new_tokens = saturating_u64(
      std::round(static_cast<double>(window) * 1.25 * std::chrono::duration<double>(elapsed).count() /
                 std::chrono::duration<double>(smoothed_rtt).count()));
  tokens_ = std::min(saturating_add(tokens_, new_tokens), capacity_);
  if (new_tokens > 0) prev_ = now;

  if (tokens_ >= bytes_to_send) return std::nullopt;

  // Time until the missing tokens arrive at the unscaled rate, then 4/5 of it for the
  // 1.25 factor. The deficit is deliberately cut to 32 bits, as the rate arithmetic is.
  const uint32_t deficit = static_cast<uint32_t>(std::max(bytes_to_send, capacity_) - tokens_);
  Duration unscaled = Duration::max();
  if (smoothed_rtt.count() <= std::numeric_limits<Duration::rep>::max() / std::max<uint32_t>(deficit, 1)) {
    unscaled = smoothed_rtt * deficit;
  }
  unscaled /= static_cast<int64_t>(window);
  return saturating_after(now, (unscaled / 5) * 4);
}

}  // namespace ferrule::proto
