#include "work_limiter.h"

#include <gtest/gtest.h>

namespace ferrule::detail {
namespace {

using namespace std::chrono_literals;
using proto::Instant;

TEST(WorkLimiter, MeasuresAgainstTheCycleTimeUntilTheFirstMeasurement) {
  WorkLimiter l(50us);
  const Instant t0{};
  l.start_cycle(t0);
  EXPECT_TRUE(l.allow_work(t0 + 49us));
  EXPECT_FALSE(l.allow_work(t0 + 50us));
}

TEST(WorkLimiter, DerivesTheAllowanceFromTheMeasuredTimePerItem) {
  struct Case {
    uint64_t items;
    proto::Duration elapsed;
    uint64_t allowed;
  };
  const Case cases[] = {
      {10, 10us, 50},      // 1 µs per item
      {4, 100us, 2},       // 25 µs per item
      {1, 1ms, 1},         // slower than a whole cycle: still one item
      {1000, 0us, 50000},  // no measurable time: 1 ns per item at least
  };
  for (const Case& c : cases) {
    WorkLimiter l(50us);
    const Instant t0{};
    l.start_cycle(t0);
    l.record_work(c.items);
    l.finish_cycle(t0 + c.elapsed);
    EXPECT_EQ(l.allowed(), c.allowed) << c.items << " items";
    EXPECT_FALSE(l.measuring());
  }
}

TEST(WorkLimiter, CountsAgainstTheAllowanceAndMeasuresAgainEvery256Cycles) {
  WorkLimiter l(50us);
  Instant t{};
  l.start_cycle(t);
  l.record_work(5);
  l.finish_cycle(t + 50us);  // 10 µs per item: 5 per cycle
  ASSERT_EQ(l.allowed(), 5u);
  for (int cycle = 1; cycle < 256; ++cycle) {
    ASSERT_FALSE(l.measuring()) << cycle;
    l.start_cycle(t);
    l.record_work(4);
    EXPECT_TRUE(l.allow_work(t + 1h));  // the clock does not matter between measurements
    l.record_work(1);
    EXPECT_FALSE(l.allow_work(t));
    l.finish_cycle(t);
  }
  EXPECT_TRUE(l.measuring());
  // The new measurement is smoothed with weight 1/8: 10 µs then 2 µs give 9 µs.
  l.start_cycle(t);
  l.record_work(25);
  l.finish_cycle(t + 50us);
  EXPECT_EQ(l.allowed(), 5u);  // 50 / 9
}

TEST(WorkLimiter, ACycleWithoutWorkChangesNothing) {
  WorkLimiter l(50us);
  const Instant t0{};
  l.start_cycle(t0);
  l.finish_cycle(t0 + 1ms);
  EXPECT_TRUE(l.measuring());
  EXPECT_EQ(l.allowed(), 0u);
}

}  // namespace
}  // namespace ferrule::detail
