#include "ferrule/proto/rtt_estimator.h"

#include <algorithm>
#include <chrono>

namespace ferrule::proto {

using namespace std::chrono_literals;

RttEstimator::RttEstimator(Duration initial_rtt)
    : latest_(initial_rtt), variance_(initial_rtt / 2), min_(initial_rtt) {}

Duration RttEstimator::pto_base() const {
  return get() + std::max<Duration>(4 * variance_, 1ms);
}

void RttEstimator::update(Duration ack_delay, Duration sample) {
  // The caller's clock is monotonic; a negative sample can only be a caller slip and must
  // not poison the averages.
  sample = std::max(sample, Duration::zero());
  ack_delay = std::max(ack_delay, Duration::zero());
  latest_ = sample;
  min_ = std::min(min_, latest_);
  if (!smoothed_) {
    smoothed_ = latest_;
    variance_ = latest_ / 2;
    min_ = latest_;
    return;
  }
  Duration adjusted = min_ + ack_delay <= latest_ ? latest_ - ack_delay : latest_;
  Duration deviation = *smoothed_ > adjusted ? *smoothed_ - adjusted : adjusted - *smoothed_;
  variance_ = (3 * variance_ + deviation) / 4;
  smoothed_ = (7 * *smoothed_ + adjusted) / 8;
}

}  // namespace ferrule::proto
