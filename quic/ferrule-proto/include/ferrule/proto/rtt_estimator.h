// Round-trip time estimation of one path (RFC 9002 §5). Loss recovery feeds it one sample
// per newly acknowledged largest packet; the congestion controllers, the pacer and the
// loss-detection timers read it.
#pragma once

#include "ferrule/proto/time.h"

#include <optional>

namespace ferrule::proto {

class RttEstimator {
 public:
  // Before the first sample the path assumes `initial_rtt` (latest = min = initial_rtt,
  // variance = initial_rtt / 2, no smoothed value).
  explicit RttEstimator(Duration initial_rtt);

  // The current estimate: the smoothed RTT once a sample exists, else the latest value.
  Duration get() const { return smoothed_.value_or(latest_); }
  // get() + max(4 x variance, 1 ms): the base of every probe timeout.
  Duration pto_base() const;

  Duration latest() const { return latest_; }
  Duration min() const { return min_; }
  Duration variance() const { return variance_; }
  std::optional<Duration> smoothed() const { return smoothed_; }

  // One RTT sample with the ACK delay the peer reported (already capped by the caller at
  // the peer's max_ack_delay, and 0 in the Initial and Handshake spaces). The delay is
  // only subtracted when that does not take the sample below the minimum RTT; the first
  // sample ignores it altogether.
  void update(Duration ack_delay, Duration sample);

 private:
  Duration latest_;
  std::optional<Duration> smoothed_;
  Duration variance_;
  Duration min_;
};

}  // namespace ferrule::proto
