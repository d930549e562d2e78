/*
 * Tests the watch channel: a receiver sees only the newest value, changed() marks a value as seen,
 * and subscribe() returns a receiver that starts caught up. A send from a foreign thread wakes
 * every waiting copy of a receiver, and closure is reported only after the last value has been
 * seen.
 */
#include "vorn/async/watch.h"

#include <gtest/gtest.h>

#include <asio/this_coro.hpp>
#include <string>
#include <thread>

#include "vorn/async/task.h"
#include "vorn/async/testing/run.h"

namespace vorn::async {
namespace {

using testing::run;
using testing::settle;

TEST(Watch, ReceiverSeesOnlyTheNewestValue) {
  run([]() -> asio::awaitable<void> {
    auto [tx, rx] = watch<int>(0);
    EXPECT_FALSE(rx.has_changed());
    tx.send(1);
    tx.send(2);
    // Two sends before any wait count as one change, and borrow() then gives the newest value, 2.
    EXPECT_TRUE(co_await rx.changed());
    EXPECT_EQ(rx.borrow(), 2);
    EXPECT_FALSE(rx.has_changed());  // changed() marked it seen
    auto late = tx.subscribe();
    // A receiver from subscribe() starts at the current value, so it reports no change.
    EXPECT_FALSE(late.has_changed());
  }());
}

asio::awaitable<int> next_change(WatchReceiver<int> rx) {
  auto r = co_await rx.changed();
  // Each task owns its own copy of the receiver; -1 marks a closed channel.
  co_return r ? rx.borrow_and_update() : -1;
}

TEST(Watch, EveryWaitingReceiverWakesOnSendFromAnotherThread) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = watch<int>(0);
    auto a = spawn(ex, next_change(rx));
    auto b = spawn(ex, next_change(rx));
    co_await settle();
    auto& sender = tx;
    // The thread captures the sender by reference and is joined before tx leaves this scope.
    std::thread t([&sender] { sender.send(7); });
    auto ra = co_await a.join();
    auto rb = co_await b.join();
    t.join();
    CO_ASSERT_TRUE(ra && rb);
    EXPECT_EQ(*ra, 7);
    EXPECT_EQ(*rb, 7);
  }());
}

TEST(Watch, ClosedOnlyAfterTheLastValueWasSeen) {
  run([]() -> asio::awaitable<void> {
    auto [tx, rx] = watch<std::string>("a");
    tx.send("b");
    { auto gone = std::move(tx); }
    // The sender is already gone, yet the unseen "b" is still reported first; only the next
    // changed() gives kClosed.
    EXPECT_TRUE(co_await rx.changed());
    EXPECT_EQ(rx.borrow(), "b");
    auto r = co_await rx.changed();
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, Errc::kClosed);
  }());
}

}  // namespace
}  // namespace vorn::async
