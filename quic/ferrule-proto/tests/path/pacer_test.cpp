/*
 * Tests the pacer's token bucket. `optimal_capacity` sizes the bucket from the window, RTT and
 * MTU. `on_transmit` spends tokens, and `delay` first refills the bucket for the elapsed time,
 * then returns the instant to wait for, or nothing when sending may go ahead now. A changed window
 * resizes the bucket, and a clock reading earlier than the last one logs a warning and refills
 * nothing.
 */
#include "ferrule/proto/pacer.h"

#include "vorn/oslog/log.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace ferrule::proto {
namespace {

using namespace std::chrono_literals;

const Instant t0 = Instant{} + 100s;

TEST(Pacer, CapacityIsTheWindowShareOfTwoMillisecondsWithinLimits) {
  struct Case {
    Duration rtt;
    uint64_t window;
    uint16_t mtu;
    uint64_t capacity;
  };
  // The lower bound is 10 datagrams (12,000 here) and the upper bound 256 datagrams (307,200).
  const Case cases[] = {
      {100ms, 120'000, 1200, 12'000},    // 2,400 raised to 10 datagrams
      {1ms, 1'000'000, 1200, 307'200},   // 2,000,000 cut to 256 datagrams
      {0ns, 12'000, 1200, 307'200},      // an RTT of 0 counts as 1 ns
      {10s, 12'000, 1200, 1'200},        // the 10 ms share (12) is below one datagram
      {20ms, 1'000'000, 1200, 100'000},  // burst 100,000 fits both limits
  };
  for (const Case& c : cases) {
    EXPECT_EQ(optimal_capacity(c.rtt, c.window, c.mtu), c.capacity)
        << c.rtt.count() << " ns, window " << c.window;
  }
}

TEST(Pacer, RefillsAndDelaysByTheTokenBucket) {
  // Smoothed RTT 100 ms, window 120,000, MTU 1,200: a 12,000-byte bucket refilled at
  // 1,500 bytes per millisecond.
  struct Case {
    const char* what;
    uint64_t spent;          // bytes sent from the full bucket at t0
    Duration after;          // when we ask
    uint64_t bytes_to_send;
    std::optional<Duration> delay;  // from `after`
    uint64_t tokens;                // tokens after the call
  };
  // In the delayed cases, the wait is the time needed to refill the bucket to capacity: (12,000 −
  // 0) / 1,500 gives 8 ms, and (12,000 − 750) / 1,500 gives 7.5 ms.
  const Case cases[] = {
      {"full bucket", 0, 0ms, 1200, std::nullopt, 12'000},
      {"empty, no time passed", 12'000, 0ms, 1200, 8ms, 0},
      {"10 ms refill is capped at the capacity", 12'000, 10ms, 1200, std::nullopt, 12'000},
      {"1 ms refills 1,500", 12'000, 1ms, 1200, std::nullopt, 1'500},
      {"0.5 ms refills 750, not enough", 12'000, 500us, 1200, 7'500us, 750},
      {"4.5 tokens round away from zero", 12'000, 3'000ns, 1200, 7'996'664ns, 5},
  };
  for (const Case& c : cases) {
    Pacer pacer(100ms, 120'000, 1200, t0);
    EXPECT_EQ(pacer.capacity(), 12'000u);
    pacer.on_transmit(c.spent);
    // The window, MTU and RTT passed here equal those of the constructor, so no resize interferes
    // with the refill under test.
    auto at = pacer.delay(100ms, c.bytes_to_send, 1200, 120'000, t0 + c.after);
    if (c.delay) {
      ASSERT_TRUE(at.has_value()) << c.what;
      EXPECT_EQ(*at - (t0 + c.after), *c.delay) << c.what;
    } else {
      EXPECT_FALSE(at.has_value()) << c.what;
    }
    EXPECT_EQ(pacer.tokens(), c.tokens) << c.what;
  }
}

TEST(Pacer, NeverPacesHugeWindows) {
  // One more than the largest 32-bit value, the smallest window that turns pacing off.
  const uint64_t huge = uint64_t{std::numeric_limits<uint32_t>::max()} + 1;
  Pacer pacer(100ms, huge, 1200, t0);
  // The bucket is emptied, yet `delay` still returns nothing.
  pacer.on_transmit(pacer.capacity());
  EXPECT_FALSE(pacer.delay(100ms, 1200, 1200, huge, t0).has_value());
}

TEST(Pacer, AWindowChangeResizesTheBucketWithoutFillingIt) {
  Pacer pacer(100ms, 120'000, 1200, t0);
  ASSERT_EQ(pacer.tokens(), 12'000u);
  // 60,000 over 100 ms: its 10 ms share, 6,000 bytes, is the limit.
  EXPECT_FALSE(pacer.delay(100ms, 1200, 1200, 60'000, t0).has_value());
  EXPECT_EQ(pacer.capacity(), 6'000u);
  EXPECT_EQ(pacer.tokens(), 6'000u);
  // Growing again enlarges the bucket but adds no tokens.
  EXPECT_FALSE(pacer.delay(100ms, 1200, 1200, 240'000, t0).has_value());
  EXPECT_EQ(pacer.capacity(), 12'000u);
  EXPECT_EQ(pacer.tokens(), 6'000u);
}

// Records each message with its level name so the test can compare exact log lines. Every level is
// enabled.
class CaptureLogger final : public vorn::log::Logger {
 public:
  explicit CaptureLogger(std::vector<std::string>* lines) : lines_(lines) {}
  bool enabled(vorn::log::Level, std::string_view) const override { return true; }
  void log(const vorn::log::Record& r) override {
    lines_->push_back(std::string(vorn::log::level_name(r.level)) + " " + std::string(r.message));
  }
  void flush() override {}

 private:
  std::vector<std::string>* lines_;
};

TEST(Pacer, ClockGoingBackwardsWarnsAndRefillsNothing) {
  std::vector<std::string> lines;
  // The logger is global, so it is reset before installing the capture and again at the end, so
  // other tests do not see it.
  vorn::log::reset_for_tests();
  ASSERT_TRUE(vorn::log::set_logger(std::make_unique<CaptureLogger>(&lines)).has_value());
  vorn::log::set_max_level(vorn::log::LevelFilter::kTrace);

  Pacer pacer(100ms, 120'000, 1200, t0);
  pacer.on_transmit(12'000);
  // The query time is 5 ms before the pacer's last recorded time, so nothing is refilled and the
  // empty bucket delays by the full 8 ms from that time.
  auto at = pacer.delay(100ms, 1200, 1200, 120'000, t0 - 5ms);
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(*at, t0 - 5ms + 8ms);
  EXPECT_EQ(pacer.tokens(), 0u);
  EXPECT_EQ(lines, std::vector<std::string>{
                       "WARN received a timestamp early than a previous recorded time, ignoring"});
  vorn::log::reset_for_tests();
}

}  // namespace
}  // namespace ferrule::proto
