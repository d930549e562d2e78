/*
 * Tests the Cubic controller: its slow start, its multiplicative decrease with fast convergence
 * and persistent congestion, its cubic growth in congestion avoidance, its undo of spurious losses
 * and its MTU floor. Some tests build through CubicConfig and drive the generic interface, and
 * others construct Cubic from a hand-set State to start from chosen window and w_max values.
 * rtt_of gives an estimator holding one sample, for on_ack calls that need an RTT.
 */
#include "ferrule/proto/congestion/cubic.h"
#include "ferrule/proto/rtt_estimator.h"

#include <gtest/gtest.h>

#include <limits>

namespace ferrule::proto::congestion {
namespace {

using namespace std::chrono_literals;

const Instant t0 = Instant{} + 10s;

RttEstimator rtt_of(Duration rtt) {
  RttEstimator estimator(333ms);
  estimator.update(0ns, rtt);
  return estimator;
}

TEST(Cubic, DefaultStartsAtTwelveThousandAndSlowStartAddsAckedBytes) {
  CubicConfig config;
  auto cubic = config.build(t0, 1200);
  EXPECT_EQ(cubic->window(), 12'000u);
  EXPECT_EQ(cubic->initial_window(), 12'000u);
  // The metrics hold the window, an ssthresh of the maximum value, meaning none has been set yet,
  // and no pacing rate.
  EXPECT_EQ(cubic->metrics(),
            (CongestionMetrics{12'000, std::numeric_limits<uint64_t>::max(), std::nullopt}));

  // In slow start each acknowledged byte adds one byte: 12,000 + 6,000 = 18,000.
  cubic->on_ack(t0, t0, 6'000, false, rtt_of(100ms));
  EXPECT_EQ(cubic->window(), 18'000u);
  cubic->on_ack(t0, t0, 6'000, true, rtt_of(100ms));  // application-limited: no growth
  EXPECT_EQ(cubic->window(), 18'000u);
}

TEST(Cubic, LossReducesOncePerRecoveryPeriod) {
  struct Case {
    const char* name;
    uint64_t window;
    double w_max;
    bool persistent;
    double expect_w_max;
    uint64_t expect_window;
    uint64_t expect_ssthresh;
  };
  // With a reduction factor of 0.7, the first loss gives w_max 100,000 and a window of 70,000.
  // With fast convergence, a window of 60,000 below the old w_max gives w_max = 60,000 * 1.7 / 2 =
  // 51,000 and a window of 51,000 * 0.7 = 35,700. Persistent congestion drops the window to the
  // 2,400 floor, and 3,000 * 0.7 = 2,100 is lifted to the same floor.
  const Case cases[] = {
      {"first loss", 100'000, 0, false, 100'000, 70'000, 70'000},
      {"fast convergence", 60'000, 100'000, false, 51'000, 35'700, 35'700},
      {"persistent congestion", 100'000, 0, true, 70'000, 2'400, 49'000},
      {"floor of two datagrams", 3'000, 0, false, 3'000, 2'400, 2'400},
  };
  for (const Case& c : cases) {
    Cubic::State state;
    state.window = c.window;
    state.w_max = c.w_max;
    Cubic cubic(12'000, 1200, state);
    cubic.on_congestion_event(t0, t0 - 1ms, c.persistent, false, 1200);
    EXPECT_DOUBLE_EQ(cubic.state().w_max, c.expect_w_max) << c.name;
    EXPECT_EQ(cubic.window(), c.expect_window) << c.name;
    EXPECT_EQ(cubic.state().ssthresh, c.expect_ssthresh) << c.name;

    // A packet sent before this reduction belongs to the same recovery period.
    if (!c.persistent) {
      // The lost packet was sent at t0 - 1ms, before the reduction made at t0, so a second event
      // for it does not cut the window again.
      cubic.on_congestion_event(t0 + 50ms, t0 - 1ms, false, false, 1200);
      EXPECT_EQ(cubic.window(), c.expect_window) << c.name;
    }
  }
}

TEST(Cubic, CongestionAvoidanceGrowsOneDatagramPerAccumulatedDatagram) {
  CubicConfig config(100'000);
  auto cubic = config.build(t0, 1200);
  // The initial window of 100,000 falls to 70,000 and recovery starts at t0.
  cubic->on_congestion_event(t0, t0 - 1ms, false, false, 1200);
  ASSERT_EQ(cubic->window(), 70'000u);

  // Acks of packets sent during recovery change nothing.
  cubic->on_ack(t0 + 1s, t0 - 1ms, 1200, false, rtt_of(100ms));
  EXPECT_EQ(cubic->window(), 70'000u);

  // One second later the cubic curve wants 88,670 bytes: 320 bytes more per ack, applied
  // as one datagram once 1,200 have accumulated.
  const uint64_t expected[] = {70'000, 70'000, 70'000, 71'200};
  for (uint64_t want : expected) {
    // Each ACK adds 320 bytes of credit, 3 * 320 = 960 stays below one datagram, and the fourth
    // ACK reaches 1,280, so it adds 1,200.
    cubic->on_ack(t0 + 1s, t0 + 1ms, 1200, false, rtt_of(100ms));
    EXPECT_EQ(cubic->window(), want);
  }
}

TEST(Cubic, SpuriousLossUndoesOnlyALossReduction) {
  CubicConfig config(100'000);
  auto loss = config.build(t0, 1200);
  loss->on_congestion_event(t0, t0 - 1ms, false, false, 1200);
  loss->on_spurious_congestion_event();
  // Undoing a loss restores both the window and the unset ssthresh from before the event.
  EXPECT_EQ(loss->window(), 100'000u);
  EXPECT_EQ(loss->metrics().ssthresh, std::numeric_limits<uint64_t>::max());

  auto ecn = config.build(t0, 1200);
  ecn->on_congestion_event(t0, t0 - 1ms, false, true, 0);
  ecn->on_spurious_congestion_event();
  // A reduction caused by an ECN mark is not undone.
  EXPECT_EQ(ecn->window(), 70'000u);
}

TEST(Cubic, MtuRaiseKeepsTwoDatagramsInTheWindow) {
  Cubic::State state;
  state.window = 2'400;
  Cubic cubic(12'000, 1200, state);
  cubic.on_mtu_update(1452);
  // The window is raised to 2 * 1452 to keep two datagrams, and a later smaller MTU does not
  // shrink it back.
  EXPECT_EQ(cubic.window(), 2'904u);
  cubic.on_mtu_update(1200);
  EXPECT_EQ(cubic.window(), 2'904u);
}

TEST(Cubic, ZeroRttSampleStaysDefined) {
  CubicConfig config(100'000);
  auto cubic = config.build(t0, 1200);
  cubic->on_congestion_event(t0, t0 - 1ms, false, false, 1200);
  // t / rtt is infinite or NaN here; the window must stay a sane number.
  cubic->on_ack(t0, t0 + 1ns, 1200, false, rtt_of(0ns));
  cubic->on_ack(t0 + 1s, t0 + 1ns, 1200, false, rtt_of(0ns));
  // At most one datagram of growth over 70,000 is allowed, whatever the zero-RTT arithmetic
  // produces.
  EXPECT_GE(cubic->window(), 70'000u);
  EXPECT_LE(cubic->window(), 70'000u + 1200);
}

}  // namespace
}  // namespace ferrule::proto::congestion
