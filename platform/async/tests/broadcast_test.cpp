/*
 * Tests a broadcast channel in which each sent message goes to every receiver, and each receiver
 * reads at its own pace from a buffer of the given capacity. A receiver that falls behind gets one
 * error saying how many messages it lost, then carries on from the oldest message still kept. The
 * channel closes once the last sender is gone. A send with no receivers fails. A receive that
 * loses a race reports the loss as a value.
 */
#include "vorn/async/broadcast.h"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <optional>

#include "vorn/async/task.h"
#include "vorn/async/testing/run.h"
#include "vorn/async/time.h"

namespace vorn::async {
namespace {

using namespace std::chrono_literals;
using testing::run;
using testing::settle;

TEST(Broadcast, SlowReceiverLearnsHowManyItMissedAndGoesOn) {
  run([]() -> asio::awaitable<void> {
    // With a capacity of 2, five sends (0 to 4) leave only 3 and 4 in the buffer. Neither receiver
    // has read anything yet, so each has missed 0, 1 and 2.
    auto [tx, rx] = broadcast<int>(2);
    // `fast` subscribes before the sends, so it counts as a receiver and falls behind just like
    // `rx`.
    auto fast = tx.subscribe();
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(tx.send(i));
    // The first receive after falling behind reports the lag instead of a value. The following
    // receives then resume at 3.
    auto lag = co_await rx.recv();
    CO_ASSERT_FALSE(lag);
    EXPECT_EQ(lag.error(), (Error{Errc::kLagged, 3}));
    EXPECT_EQ(lag.error().message(), "receiver lagged by 3 messages");
    for (int want : {3, 4}) {
      auto r = co_await rx.recv();
      CO_ASSERT_TRUE(r);
      EXPECT_EQ(*r, want);
    }
    EXPECT_EQ(rx.try_recv().error().code, Errc::kEmpty);
    // `fast` never read, so its first try_recv reports the same lag.
    EXPECT_EQ(fast.try_recv().error().code, Errc::kLagged);
  }());
}

asio::awaitable<int> first_message(BroadcastReceiver<int> rx) {
  auto r = co_await rx.recv();
  co_return r ? *r : -1;
}

TEST(Broadcast, EveryReceiverGetsTheMessageAndClosesAfterTheLastSender) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = broadcast<int>(1);
    auto a = spawn(ex, first_message(tx.subscribe()));
    auto b = spawn(ex, first_message(tx.subscribe()));
    // Lets both spawned tasks reach their recv before the send, so each one is already subscribed
    // and waiting.
    co_await settle();
    auto sent = tx.send(9);
    CO_ASSERT_TRUE(sent);
    // send returns the number of receivers it reached: `a`, `b` and the original `rx` make 3.
    EXPECT_EQ(*sent, 3u);
    EXPECT_EQ(*(co_await a.join()), 9);
    EXPECT_EQ(*(co_await b.join()), 9);
    EXPECT_EQ(*(co_await rx.recv()), 9);
    { auto gone = std::move(tx); }
    auto r = co_await rx.recv();
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, Errc::kClosed);
  }());
}

TEST(Broadcast, SendWithoutReceiversFails) {
  auto [tx, rx] = broadcast<int>(4);
  { auto gone = std::move(rx); }
  auto r = tx.send(1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Errc::kClosed);
  // subscribe still works after a failed send, and the new receiver starts at the current end of
  // the buffer.
  auto late = tx.subscribe();  // sees only what comes after
  EXPECT_TRUE(tx.send(2));
  EXPECT_EQ(*late.try_recv(), 2);
}

// The stop signal's receiver in a loop's race: losing the race is a value, and the signal
// that comes later is still received.
TEST(Broadcast, RecvOrCancelledReportsTheLostRaceAsAValue) {
  run([]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto [tx, rx] = broadcast<int>(4);
    std::optional<Result<int, Error>> seen;
    auto receive = [&]() -> asio::awaitable<void> { seen = co_await rx.recv_or_cancelled(); };
    (void)co_await (receive() || sleep(10ms));
    CO_ASSERT_TRUE(seen && !*seen);
    EXPECT_EQ(seen->error().code, Errc::kCancelled);
    // Losing the race leaves `rx` usable, and a message sent afterwards is received normally.
    CO_ASSERT_TRUE(tx.send(3));
    auto later = co_await rx.recv_or_cancelled();
    CO_ASSERT_TRUE(later);
    EXPECT_EQ(*later, 3);
  }());
}

}  // namespace
}  // namespace vorn::async
