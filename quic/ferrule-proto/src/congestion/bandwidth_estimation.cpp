/*
 * Derives delivery-rate samples from consecutive send and ack events and keeps their maximum per
 * round for the congestion controllers.
 */
#include "ferrule/proto/congestion/bandwidth_estimation.h"

#include "congestion/saturating.h"

#include <algorithm>
#include <limits>

namespace ferrule::proto::congestion {

uint64_t bandwidth_from_delta(uint64_t bytes, Duration delta) {
  // Non-positive deltas give 0; otherwise with nanosecond ticks 12,000 bytes over 10 ms gives
  // 1,200,000 bytes per second.
  if (delta <= Duration::zero()) return 0;
  return mul_div(bytes, 1'000'000'000, static_cast<uint64_t>(delta.count()));
}

void BandwidthEstimation::on_sent(Instant now, uint64_t bytes) {
  prev_total_sent_ = total_sent_;
  total_sent_ += bytes;
  prev_sent_time_ = sent_time_;
  sent_time_ = now;
}

void BandwidthEstimation::on_ack(Instant now, uint64_t bytes, uint64_t round, bool app_limited) {
  prev_total_acked_ = total_acked_;
  total_acked_ += bytes;
  prev_acked_time_ = acked_time_;
  acked_time_ = now;

  // No sample until at least two sends have been seen.
  if (!prev_sent_time_) return;

  // Sends in the same instant say nothing about the send rate; the ack rate decides then.
  uint64_t send_rate = std::numeric_limits<uint64_t>::max();
  if (*sent_time_ > *prev_sent_time_) {
    send_rate =
        bandwidth_from_delta(total_sent_ - prev_total_sent_, *sent_time_ - *prev_sent_time_);
  }
  // Before a second ack the ack rate stays 0, so the sample is 0 and never raises the maximum.
  uint64_t ack_rate = 0;
  if (prev_acked_time_) {
    ack_rate = bandwidth_from_delta(total_acked_ - prev_total_acked_, now - *prev_acked_time_);
  }
  uint64_t bandwidth = std::min(send_rate, ack_rate);
  if (!app_limited && max_filter_.get() < bandwidth) max_filter_.update_max(round, bandwidth);
}

}  // namespace ferrule::proto::congestion
