/*
 * Tests a one-shot channel that carries a single value from a sender to a receiver, including
 * across threads. Covered: delivery, kClosed after the value is taken or when the sender is
 * dropped without sending, a send failing once the receiver is gone, a value kept after a
 * timed-out receive, and blocking_recv on a plain thread.
 */
#include "vorn/async/oneshot.h"

#include <gtest/gtest.h>

#include <asio/this_coro.hpp>
#include <memory>
#include <string>
#include <thread>

#include "vorn/async/task.h"
#include "vorn/async/testing/run.h"

namespace vorn::async {
namespace {

using namespace std::chrono_literals;
using testing::run;

TEST(Oneshot, DeliversAValueSentFromAnotherThread) {
  run([]() -> asio::awaitable<void> {
    auto [tx, rx] = oneshot<std::string>();
    // The sender is moved into the thread, so the value is sent from outside the runtime.
    std::thread t([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send("hello")); });
    auto r = co_await rx.recv();
    t.join();
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(*r, "hello");
    // Once the value has been taken and the sender is gone, a further receive reports kClosed.
    auto again = co_await rx.recv();
    CO_ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, Errc::kClosed);
  }());
}

TEST(Oneshot, DroppedSenderEndsTheWaitWithClosed) {
  run([]() -> asio::awaitable<void> {
    auto [tx, rx] = oneshot<int>();
    // Before anything is sent, try_recv reports kEmpty instead of waiting.
    EXPECT_EQ(rx.try_recv().error().code, Errc::kEmpty);
    // Destroys the sender on the other thread without sending, which wakes the waiting receive
    // with kClosed.
    std::thread t([tx = std::move(tx)]() mutable { auto gone = std::move(tx); });
    auto r = co_await rx.recv();
    t.join();
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, Errc::kClosed);
  }());
}

TEST(Oneshot, SendFailsWhenTheReceiverIsGone) {
  auto [tx, rx] = oneshot<int>();
  { auto gone = std::move(rx); }
  // The receiver's destruction is visible to the sender before any send is attempted.
  EXPECT_TRUE(tx.is_closed());
  auto r = tx.send(1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Errc::kClosed);
}

// The receiver sits behind a shared_ptr so it survives when the timeout cancels this coroutine.
asio::awaitable<Result<int, Error>> recv_shared(std::shared_ptr<OneshotReceiver<int>> rx) {
  co_return co_await rx->recv();
}

TEST(Oneshot, ValueArrivingAfterATimeoutStaysForTheNextReceive) {
  run([]() -> asio::awaitable<void> {
    auto [tx, rx] = oneshot<int>();
    auto shared = std::make_shared<OneshotReceiver<int>>(std::move(rx));
    // Nothing has been sent, so after 1 ms the receive is cancelled and the result is kTimedOut.
    auto first = co_await timeout(1ms, recv_shared(shared));
    CO_ASSERT_FALSE(first);
    EXPECT_EQ(first.error().code, Errc::kTimedOut);
    EXPECT_TRUE(tx.send(5));
    auto second = co_await timeout(10s, recv_shared(shared));
    // timeout wraps the receive's result, so `second` is nested. The outer level is the timeout
    // and the inner level is the receive, hence `**second`.
    CO_ASSERT_TRUE(second && *second);
    EXPECT_EQ(**second, 5);
  }());
}

TEST(Oneshot, BlockingReceiveOnAThread) {
  CurrentThreadRuntime rt;
  auto [tx, rx] = oneshot<int>();
  std::thread t([rx = std::move(rx)]() mutable {
    // Blocks this plain thread until the coroutine run by block_on sends 9 after 1 ms.
    auto r = rx.blocking_recv();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 9);
  });
  rt.block_on([](OneshotSender<int> s) -> asio::awaitable<void> {
    co_await sleep(1ms);
    EXPECT_TRUE(s.send(9));
  }(std::move(tx)));
  t.join();
}

}  // namespace
}  // namespace vorn::async
