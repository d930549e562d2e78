#include "ferrule/proto/congestion/brutal.h"

#include "congestion/saturating.h"
#include "ferrule/proto/rtt_estimator.h"

#include <algorithm>

namespace ferrule::proto::congestion {

std::unique_ptr<Controller> BrutalConfig::build(Instant, uint16_t current_mtu) const {
  return std::make_unique<Brutal>(rate_, current_mtu);
}

void Brutal::on_ack(Instant, Instant, uint64_t, bool, const RttEstimator& rtt) {
  rtt_ = rtt.get();
}

uint64_t Brutal::calc_window() const { return window_at(rate_->load(std::memory_order_relaxed)); }

uint64_t Brutal::window_at(uint64_t rate) const {
  if (rate == 0 || !rtt_ || *rtt_ <= Duration::zero()) return kFallbackWindow;
  // Seconds as whole seconds plus the fraction, so the product rounds the way a
  // seconds-and-nanoseconds duration does.
  int64_t ns = rtt_->count();
  double seconds = static_cast<double>(ns % 1'000'000'000) / 1e9 +
                   static_cast<double>(ns / 1'000'000'000);
  uint64_t window = saturating_u64(seconds * static_cast<double>(rate));
  return std::max(window, 2 * mtu_);
}

CongestionMetrics Brutal::metrics() const {
  // Reported only: the pacer paces from the window. The multiplication wraps like the
  // counter it reports.
  uint64_t rate = rate_->load(std::memory_order_relaxed);
  return CongestionMetrics{window_at(rate), std::nullopt, rate * 8};
}

std::unique_ptr<Controller> Brutal::clone_box() const { return std::make_unique<Brutal>(*this); }

}  // namespace ferrule::proto::congestion
