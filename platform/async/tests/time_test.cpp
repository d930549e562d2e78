#include "vorn/async/time.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "vorn/async/notify.h"
#include "vorn/async/testing/run.h"

namespace vorn::async {
namespace {

using namespace std::chrono_literals;
using testing::run;

TEST(Time, SleepWaitsAtLeastItsDuration) {
  run([]() -> asio::awaitable<void> {
    auto start = Clock::now();
    co_await sleep(20ms);
    EXPECT_GE(Clock::now() - start, 20ms);
    co_await sleep_until(Clock::now() - 1s);  // a past deadline returns at once
  }());
}

asio::awaitable<int> value_after(Clock::duration d, int v) {
  co_await sleep(d);
  co_return v;
}

asio::awaitable<int> wait_then_mark(std::shared_ptr<Notify> n, std::shared_ptr<bool> cancelled) {
  try {
    co_await n->wait();
  } catch (const asio::system_error&) {
    *cancelled = true;
    throw;
  }
  co_return 1;
}

asio::awaitable<int> throw_now() {
  co_await yield_now();
  throw std::runtime_error("refused");
}

TEST(Time, TimeoutReturnsTheOperationsValueWhenItIsFirst) {
  run([]() -> asio::awaitable<void> {
    auto r = co_await timeout(10s, value_after(1ms, 3));
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(*r, 3);
    auto v = co_await timeout(10s, sleep(0ms));
    EXPECT_TRUE(v);
  }());
}

TEST(Time, TimeoutCancelsTheOperationWhenTheDeadlineIsFirst) {
  run([]() -> asio::awaitable<void> {
    auto n = std::make_shared<Notify>();
    auto cancelled = std::make_shared<bool>(false);
    auto r = co_await timeout(5ms, wait_then_mark(n, cancelled));
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, Errc::kTimedOut);
    EXPECT_EQ(r.error().message(), "deadline has elapsed");
    EXPECT_TRUE(*cancelled);
    n->notify_one();  // the cancelled wait left no waiter behind: this becomes the permit
    co_await n->wait();
  }());
}

// The error must come out at once, not after the deadline.
TEST(Time, OperationErrorPropagatesBeforeTheDeadline) {
  run([]() -> asio::awaitable<void> {
    auto start = Clock::now();
    EXPECT_THROW((void)co_await timeout(1h, throw_now()), std::runtime_error);
    EXPECT_LT(Clock::now() - start, 1h);
  }());
}

TEST(Time, IntervalTicksOnePeriodApartWithoutBursts) {
  run([]() -> asio::awaitable<void> {
    Interval every(5ms);
    Clock::time_point first = co_await every.tick();  // the first tick is at once
    Clock::time_point second = co_await every.tick();
    EXPECT_GE(second - first, 5ms);
    co_await sleep(30ms);                             // miss several ticks
    Clock::time_point late = co_await every.tick();   // due long ago: returns at once
    EXPECT_GE(late - second, 5ms);
    Clock::time_point next = co_await every.tick();
    EXPECT_GE(next - late, 25ms);                     // a period after the late tick, no burst
  }());
}

}  // namespace
}  // namespace vorn::async
