// BBR's delivery-rate sampler: a bandwidth sample per acknowledged packet, the smaller of
// the recent send rate and the recent acknowledgement rate, kept in a windowed max filter.
#pragma once

#include "ferrule/proto/congestion/min_max.h"
#include "ferrule/proto/time.h"

#include <cstdint>
#include <optional>

namespace ferrule::proto::congestion {

// bytes over a duration as bytes per second; 0 for an empty duration.
uint64_t bandwidth_from_delta(uint64_t bytes, Duration delta);

class BandwidthEstimation {
 public:
  void on_sent(Instant now, uint64_t bytes);
  void on_ack(Instant now, uint64_t bytes, uint64_t round, bool app_limited);
  // Bytes acknowledged since the last end_acks, i.e. by the current ACK frame.
  uint64_t bytes_acked_this_window() const { return total_acked_ - acked_at_last_window_; }
  void end_acks() { acked_at_last_window_ = total_acked_; }
  uint64_t get_estimate() const { return max_filter_.get(); }

 private:
  uint64_t total_sent_ = 0;
  uint64_t prev_total_sent_ = 0;
  std::optional<Instant> sent_time_;
  std::optional<Instant> prev_sent_time_;
  uint64_t total_acked_ = 0;
  uint64_t prev_total_acked_ = 0;
  std::optional<Instant> acked_time_;
  std::optional<Instant> prev_acked_time_;
  uint64_t acked_at_last_window_ = 0;
  MinMax max_filter_{10};
};

}  // namespace ferrule::proto::congestion
