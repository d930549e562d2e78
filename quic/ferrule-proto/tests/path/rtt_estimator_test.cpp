#include "ferrule/proto/rtt_estimator.h"

#include <gtest/gtest.h>

namespace ferrule::proto {
namespace {

using namespace std::chrono_literals;

TEST(RttEstimator, StartsFromTheInitialRtt) {
  RttEstimator rtt(333ms);
  EXPECT_EQ(rtt.get(), 333ms);
  EXPECT_EQ(rtt.min(), 333ms);
  EXPECT_EQ(rtt.variance(), 166'500us);
  EXPECT_FALSE(rtt.smoothed().has_value());
  EXPECT_EQ(rtt.pto_base(), 333ms + 666ms);
}

TEST(RttEstimator, FollowsSamplesWithAckDelayOnlyWhereItFits) {
  struct Sample {
    Duration ack_delay;
    Duration rtt;
    Duration smoothed;
    Duration variance;
    Duration min;
  };
  // The first sample ignores the ACK delay and replaces min, even upwards; later ones
  // subtract the delay only when the result stays at or above min.
  const Sample samples[] = {
      {25ms, 400ms, 400ms, 200ms, 400ms},
      {40ms, 480ms, 405ms, 160ms, 400ms},        // 440 counts: (3x200 + 40) / 4
      {20ms, 410ms, 405'625us, 121'250us, 400ms},  // 400 + 20 > 410: used unadjusted
      {0ms, 100ms, 367'421'875ns, 167'343'750ns, 100ms},
  };
  RttEstimator rtt(333ms);
  for (const Sample& s : samples) {
    rtt.update(s.ack_delay, s.rtt);
    EXPECT_EQ(rtt.latest(), s.rtt);
    EXPECT_EQ(rtt.smoothed(), s.smoothed);
    EXPECT_EQ(rtt.variance(), s.variance);
    EXPECT_EQ(rtt.min(), s.min);
    EXPECT_EQ(rtt.get(), s.smoothed);
  }
  EXPECT_EQ(rtt.pto_base(), rtt.get() + 4 * rtt.variance());
}

TEST(RttEstimator, ProbeTimeoutBaseHasAMillisecondOfVarianceAtLeast) {
  RttEstimator rtt(333ms);
  rtt.update(0ms, 100us);
  for (int i = 0; i < 50; ++i) rtt.update(0ms, 100us);
  EXPECT_EQ(rtt.pto_base(), 100us + 1ms);
}

}  // namespace
}  // namespace ferrule::proto
