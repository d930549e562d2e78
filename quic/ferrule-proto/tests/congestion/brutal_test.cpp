/*
 * Tests the Brutal controller, whose window is a shared, externally set rate times the latest RTT
 * sample. Fixture holds the RateCell, a BrutalConfig built on it and an RTT helper; each test
 * stores a rate in the cell, builds controllers and reads their window or metrics. Because every
 * controller built from the config, and every clone, holds the same cell, storing a new rate
 * changes all their windows at once without any call on them, as one test checks directly.
 */
#include "ferrule/proto/congestion/brutal.h"
#include "ferrule/proto/rtt_estimator.h"

#include <gtest/gtest.h>

#include <limits>

namespace ferrule::proto::congestion {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

struct Fixture {
  // Shared with every controller the config builds; tests change the rate through this pointer.
  std::shared_ptr<RateCell> rate = std::make_shared<RateCell>(0);
  BrutalConfig config{rate};
  Instant now{};

  std::unique_ptr<Controller> build(uint16_t mtu = 1200) { return config.build(now, mtu); }

  static void ack_with_rtt(Controller& c, Duration rtt) {
    RttEstimator estimator(333ms);
    estimator.update(0ns, rtt);
    // Only the RTT sample matters to Brutal's window, so the times and byte count are
    // placeholders.
    c.on_ack(Instant{}, Instant{}, 1200, false, estimator);
  }
};

TEST(Brutal, WindowIsRateTimesRttWithFallbackAndFloor) {
  struct Case {
    uint64_t rate;
    std::optional<Duration> rtt;  // absent: no acknowledgement yet
    uint16_t mtu;
    uint64_t window;
  };
  // The window is rate * RTT in bytes, never below two datagrams: 1,250,000 * 0.05 = 62,500, while
  // 10,000 * 0.1 = 1,000 is lifted to 2 * 1200 = 2,400. Without a rate, or without a nonzero RTT,
  // it falls back to 12,000. The last two cases show the product saturating at kMax, and kMax *
  // 1ns = kMax / 10^9 truncating to 18,446,744,073.
  const Case cases[] = {
      {1'250'000, 50ms, 1200, 62'500},
      {10'000, 100ms, 1200, 2'400},       // below the two-datagram floor
      {0, 50ms, 1200, 12'000},            // no rate yet
      {1'250'000, std::nullopt, 1200, 12'000},
      {1'250'000, 0ns, 1200, 12'000},     // an RTT of exactly zero
      {1, 1ns, 1200, 2'400},
      {1, 1ns, 1452, 2'904},
      {100'000'000, 1500ms, 1200, 150'000'000},
      {kMax, 2s, 1200, kMax},             // the product saturates
      {kMax, 1ns, 1200, 18'446'744'073},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.rate->store(c.rate);
    auto brutal = f.build(c.mtu);
    if (c.rtt) Fixture::ack_with_rtt(*brutal, *c.rtt);
    EXPECT_EQ(brutal->window(), c.window) << "rate " << c.rate << " mtu " << c.mtu;
    EXPECT_EQ(brutal->metrics().congestion_window, c.window);
  }
}

TEST(Brutal, FreshControllerStartsAtTwelveThousandWhateverTheRate) {
  Fixture f;
  f.rate->store(50'000'000);
  auto brutal = f.build();
  // 12,000 is used until an RTT sample arrives, even with a rate stored.
  EXPECT_EQ(brutal->window(), 12'000u);
  EXPECT_EQ(brutal->initial_window(), 12'000u);
}

TEST(Brutal, MetricsReportRateInBitsAndNoThreshold) {
  struct Case {
    uint64_t rate;
    CongestionMetrics metrics;
  };
  // Pacing is rate * 8 bits: 1,250,000 gives 10,000,000, and 2^61 * 8 = 2^64 wraps to 0. The
  // window for 2^61 over 50ms is close to 2^61 / 20.
  const Case cases[] = {
      {1'250'000, {62'500, std::nullopt, 10'000'000}},
      {0, {12'000, std::nullopt, 0}},
      {uint64_t{1} << 61, {115'292'150'460'684'704, std::nullopt, 0}},  // x8 wraps
  };
  for (const Case& c : cases) {
    Fixture f;
    f.rate->store(c.rate);
    auto brutal = f.build();
    Fixture::ack_with_rtt(*brutal, 50ms);
    EXPECT_EQ(brutal->metrics(), c.metrics) << c.rate;
  }
}

TEST(Brutal, IgnoresLossEcnAndPersistentCongestion) {
  Fixture f;
  f.rate->store(1'250'000);
  auto brutal = f.build();
  Fixture::ack_with_rtt(*brutal, 50ms);
  brutal->on_congestion_event(f.now, f.now, false, false, 120'000);
  brutal->on_congestion_event(f.now, f.now, true, false, 120'000);
  brutal->on_congestion_event(f.now, f.now, false, true, 0);
  brutal->on_spurious_congestion_event();
  // 1,250,000 * 0.05 = 62,500, unchanged by any of the events.
  EXPECT_EQ(brutal->window(), 62'500u);
}

TEST(Brutal, FollowsMtuChangesInTheFloor) {
  Fixture f;
  f.rate->store(1);
  auto brutal = f.build(1200);
  Fixture::ack_with_rtt(*brutal, 1ms);
  // 1 B/s * 1ms rounds to nothing, so the floor 2 * 1200 applies, and then 2 * 1452 after the MTU
  // update.
  EXPECT_EQ(brutal->window(), 2'400u);
  brutal->on_mtu_update(1452);
  EXPECT_EQ(brutal->window(), 2'904u);
}

TEST(Brutal, EveryLiveControllerSeesANewRateWithoutBeingCalled) {
  Fixture f;
  f.rate->store(1'000'000);
  auto a = f.build();
  auto b = f.build();
  Fixture::ack_with_rtt(*a, 100ms);
  Fixture::ack_with_rtt(*b, 20ms);
  // The clone keeps a's 100ms RTT and the same rate cell, so it tracks later rate changes too.
  auto copy = a->clone_box();  // a path migration keeps the RTT and the cell
  EXPECT_EQ(a->window(), 100'000u);
  EXPECT_EQ(b->window(), 20'000u);

  f.rate->store(2'000'000);
  // 2,000,000 * 0.1 = 200,000 and 2,000,000 * 0.02 = 40,000.
  EXPECT_EQ(a->window(), 200'000u);
  EXPECT_EQ(b->window(), 40'000u);
  EXPECT_EQ(copy->window(), 200'000u);
}

TEST(Brutal, ControllersShareAndReleaseTheRateCell) {
  Fixture f;
  // One reference is held by f.rate and one by the BrutalConfig inside the fixture.
  EXPECT_EQ(f.rate.use_count(), 2);  // the test and the factory
  {
    auto a = f.build();
    auto b = a->clone_box();
    // Each live controller, including the clone, holds another reference to the one cell.
    EXPECT_EQ(f.rate.use_count(), 4);
  }
  EXPECT_EQ(f.rate.use_count(), 2);
}

TEST(Brutal, ConcreteTypeIsRecoverable) {
  Fixture f;
  std::unique_ptr<Controller> owned = f.build(1300);
  auto brutal = into_concrete<Brutal>(owned);
  ASSERT_NE(brutal, nullptr);
  // into_concrete takes ownership, leaving the generic pointer null.
  EXPECT_EQ(owned, nullptr);
  // A controller that was never acknowledged has no RTT sample.
  EXPECT_FALSE(brutal->rtt().has_value());
}

}  // namespace
}  // namespace ferrule::proto::congestion
