#include "vorn/async/channel.h"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vorn/async/notify.h"
#include "vorn/async/task.h"
#include "vorn/async/testing/run.h"
#include "vorn/async/time.h"
#include "vorn/async/unbounded_channel.h"

namespace vorn::async {
namespace {

using namespace std::chrono_literals;
using testing::run;
using testing::settle;

TEST(UnboundedChannel, DrainsThenReportsClosedWhenTheLastSenderIsGone) {
  run([]() -> asio::awaitable<void> {
    auto [tx, rx] = unbounded_channel<int>();
    {
      UnboundedSender<int> tx2 = tx;
      EXPECT_TRUE(tx.send(1));
      EXPECT_TRUE(tx2.send(2));
      UnboundedSender<int> gone = std::move(tx);
    }
    auto a = co_await rx.recv();
    auto b = co_await rx.recv();
    auto c = co_await rx.recv();
    CO_ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, 1);
    EXPECT_EQ(*b, 2);
    CO_ASSERT_FALSE(c);
    EXPECT_EQ(c.error().code, Errc::kClosed);
    EXPECT_EQ(c.error().message(), "channel closed");
  }());
}

TEST(UnboundedChannel, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = unbounded_channel<std::string>();
  rx.close();
  auto r = tx.send("late");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Errc::kClosed);
  EXPECT_TRUE(tx.is_closed());
}

asio::awaitable<Result<int, Error>> recv_one(std::shared_ptr<UnboundedReceiver<int>> rx) {
  co_return co_await rx->recv();
}

TEST(UnboundedChannel, ReceiverWakesForSendsFromOtherThreads) {
  run([]() -> asio::awaitable<void> {
    auto [tx, rx] = unbounded_channel<int>();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([tx = tx, t] {
        for (int i = 0; i < 250; ++i) (void)tx.send(t * 1000 + i);
      });
    }
    { auto dropped = std::move(tx); }
    std::vector<int> last(4, -1);
    int count = 0;
    for (;;) {
      auto r = co_await rx.recv();
      if (!r) break;
      int t = *r / 1000;
      EXPECT_GT(*r % 1000, last[t]);  // per-sender order holds
      last[t] = *r % 1000;
      ++count;
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(count, 1000);
  }());
}

TEST(UnboundedChannel, TimedOutReceiveLosesNoMessage) {
  run([]() -> asio::awaitable<void> {
    auto [tx, rx] = unbounded_channel<int>();
    auto shared_rx = std::make_shared<UnboundedReceiver<int>>(std::move(rx));
    auto r = co_await timeout(1ms, recv_one(shared_rx));
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, Errc::kTimedOut);
    EXPECT_TRUE(tx.send(7));
    auto v = shared_rx->try_recv();
    CO_ASSERT_TRUE(v);
    EXPECT_EQ(*v, 7);
  }());
}

// Asio's `||` starts both sides at once; when both could complete at once, the losing side
// must leave its message where it was.
TEST(UnboundedChannel, RaceOfTwoReadyReceivesTakesOnlyOneMessage) {
  run([]() -> asio::awaitable<void> {
    using asio::experimental::awaitable_operators::operator||;
    auto [ta, ra] = unbounded_channel<int>();
    auto [tb, rb] = unbounded_channel<int>();
    EXPECT_TRUE(ta.send(1));
    EXPECT_TRUE(tb.send(2));
    auto r = co_await (ra.recv() || rb.recv());
    EXPECT_EQ(ra.size() + rb.size(), 1u);
    if (r.index() == 0) {
      EXPECT_EQ(*std::get<0>(r), 1);
      EXPECT_EQ(*rb.try_recv(), 2);
    } else {
      EXPECT_EQ(*std::get<1>(r), 2);
      EXPECT_EQ(*ra.try_recv(), 1);
    }
  }());
}

// ---- bounded -----------------------------------------------------------------------------

asio::awaitable<void> send_all(Sender<int> tx, int from, int to) {
  for (int i = from; i < to; ++i) EXPECT_TRUE(co_await tx.send(i));
}

TEST(Channel, SendWaitsForRoomAndSendersAreServedInOrder) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = channel<int>(2);
    auto first = spawn(ex, send_all(tx, 0, 5));
    co_await settle();
    auto second = spawn(ex, send_all(tx, 100, 102));  // queued behind the first sender
    co_await settle();
    EXPECT_EQ(rx.size(), 2u);
    EXPECT_FALSE(first.is_finished());
    auto full = tx.try_send(9);  // senders wait: no barging
    CO_ASSERT_FALSE(full);
    EXPECT_EQ(full.error().code, Errc::kFull);
    std::vector<int> got;
    for (int i = 0; i < 7; ++i) {
      auto r = co_await rx.recv();
      CO_ASSERT_TRUE(r);
      got.push_back(*r);
    }
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 100, 3, 101, 4}));
    EXPECT_TRUE(co_await first.join());
    EXPECT_TRUE(co_await second.join());
  }());
}

TEST(Channel, TrySendLeavesItsArgumentOnFailure) {
  auto [tx, rx] = channel<std::string>(1);
  std::string a = "first";
  std::string b = "second";
  EXPECT_TRUE(tx.try_send(std::move(a)));
  auto full = tx.try_send(std::move(b));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().code, Errc::kFull);
  EXPECT_EQ(b, "second");
  { auto gone = std::move(rx); }
  auto closed = tx.try_send(std::move(b));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().code, Errc::kClosed);
  EXPECT_EQ(b, "second");
}

TEST(Channel, DroppingTheReceiverFailsWaitingSenders) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = channel<int>(1);
    EXPECT_TRUE(tx.try_send(1));
    auto waiting = spawn(ex, tx.send(2));
    co_await settle();
    EXPECT_FALSE(waiting.is_finished());
    { auto gone = std::move(rx); }
    auto r = co_await waiting.join();
    CO_ASSERT_TRUE(r);
    CO_ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().code, Errc::kClosed);
  }());
}

asio::awaitable<bool> send_unless_stopped(Sender<int> tx, int v, std::shared_ptr<Notify> stop) {
  using asio::experimental::awaitable_operators::operator||;
  auto r = co_await (tx.send(v) || stop->wait());
  co_return r.index() == 0;
}

// A send cancelled while waiting takes no room and drops its message, also when it was handed
// a slot in the same instant: the slot goes to the next sender.
TEST(Channel, CancelledSendTakesNoRoom) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = channel<int>(1);
    EXPECT_TRUE(tx.try_send(1));
    auto aborted = spawn(ex, tx.send(2));
    auto stop = std::make_shared<Notify>();
    auto racer = spawn(ex, send_unless_stopped(tx, 3, stop));
    auto next = spawn(ex, tx.send(4));
    co_await settle();
    aborted.abort();
    CO_ASSERT_FALSE(co_await aborted.join());
    stop->notify_one();               // the racer stops ...
    EXPECT_TRUE(co_await rx.recv());  // ... while the freed slot is handed to it
    auto raced = co_await racer.join();
    CO_ASSERT_TRUE(raced);
    EXPECT_FALSE(*raced);
    EXPECT_TRUE(co_await next.join());
    auto v = co_await rx.recv();
    CO_ASSERT_TRUE(v);
    EXPECT_EQ(*v, 4);
    EXPECT_EQ(rx.size(), 0u);
  }());
}

// The packet reader's pattern: a blocking thread feeds a task, with back-pressure.
TEST(Channel, BlockingSenderOnAThreadFeedsATask) {
  run([]() -> asio::awaitable<void> {
    auto [tx, rx] = channel<int>(4);
    std::thread reader([tx = std::move(tx)]() mutable {
      for (int i = 0; i < 500; ++i) ASSERT_TRUE(tx.blocking_send(i));
    });
    int expected = 0;
    for (;;) {
      auto r = co_await rx.recv();
      if (!r) break;
      EXPECT_EQ(*r, expected++);
      if (expected % 50 == 0) co_await sleep(1ms);  // let the queue fill up
    }
    reader.join();
    EXPECT_EQ(expected, 500);
  }());
}

// A receive raced against something else and cancelled reports it as a value (no exception
// on a path that wakes often), and the message it did not take waits for the next receive.
TEST(Channel, RecvOrCancelledReportsTheLostRaceAsAValueAndKeepsTheMessage) {
  run([]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto [tx, rx] = channel<int>(4);
    std::optional<Result<int, Error>> seen;
    auto receive = [&]() -> asio::awaitable<void> { seen = co_await rx.recv_or_cancelled(); };
    auto raced = co_await (receive() || sleep(10ms));
    EXPECT_EQ(raced.index(), 1u);
    CO_ASSERT_TRUE(seen && !*seen);
    EXPECT_EQ(seen->error().code, Errc::kCancelled);
    EXPECT_EQ(seen->error().message(), "wait cancelled");

    CO_ASSERT_TRUE(tx.try_send(7));
    auto won = co_await (rx.recv_or_cancelled() || sleep(5s));
    CO_ASSERT_TRUE(won.index() == 0 && std::get<0>(won));
    EXPECT_EQ(*std::get<0>(won), 7);
  }());
}

// A batch is everything queued (up to its maximum) under one lock; taking it makes room for
// senders that wait, and the end of the channel comes after the last batch.
TEST(Channel, RecvBatchTakesWhatQueuedUpToItsMaxAndMakesRoom) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = channel<int>(4);
    for (int i = 1; i <= 4; ++i) CO_ASSERT_TRUE(tx.try_send(i));
    auto waiting = spawn(ex, [](Sender<int> tx) -> asio::awaitable<Result<void, Error>> {
      co_return co_await tx.send(5);
    }(tx), "waiting sender");
    co_await settle();
    std::vector<int> batch;
    auto first = co_await rx.recv_batch(batch, 3);
    CO_ASSERT_TRUE(first);
    EXPECT_EQ(*first, 3u);
    EXPECT_EQ(batch, (std::vector<int>{1, 2, 3}));
    auto sent = co_await waiting.join();
    EXPECT_TRUE(sent && *sent);
    auto second = co_await rx.recv_batch(batch, 16);
    CO_ASSERT_TRUE(second);
    EXPECT_EQ(*second, 2u);
    EXPECT_EQ(batch, (std::vector<int>{1, 2, 3, 4, 5}));
    tx = Sender<int>();
    auto end = co_await rx.recv_batch(batch, 16);
    CO_ASSERT_FALSE(end);
    EXPECT_EQ(end.error().code, Errc::kClosed);
  }());
}

// A thread feeding a task one message at a time: the task, taking batches, sees every message
// in order and is woken far less often than once per message when the thread is faster.
TEST(Channel, RecvBatchFromAThreadSeesEveryMessageInOrder) {
  run([]() -> asio::awaitable<void> {
    auto [tx, rx] = channel<int>(64);
    std::thread producer([tx = std::move(tx)]() mutable {
      for (int i = 0; i < 10000; ++i) (void)tx.blocking_send(i);
    });
    std::vector<int> got;
    std::size_t batches = 0;
    for (;;) {
      auto n = co_await rx.recv_batch(got, 64);
      if (!n) break;
      ++batches;
    }
    producer.join();
    CO_ASSERT_TRUE(got.size() == 10000u);
    for (int i = 0; i < 10000; ++i) {
      if (got[static_cast<std::size_t>(i)] != i) ADD_FAILURE() << "out of order at " << i;
    }
    EXPECT_LE(batches, 10000u);
  }());
}

// Batches larger than the channel's room: each goes in order, the sender waits for room as
// the task drains, and every batch leaves the sender's vector empty for its next one.
TEST(Channel, BlockingSendAllKeepsOrderAndWaitsForRoom) {
  run([]() -> asio::awaitable<void> {
    auto [tx, rx] = channel<int>(4);
    std::thread producer([tx = std::move(tx)]() mutable {
      std::vector<int> batch;
      for (int i = 0; i < 1000;) {
        for (int k = 0; k < 1 + i % 9 && i < 1000; ++k) batch.push_back(i++);
        ASSERT_TRUE(tx.blocking_send_all(batch));
        ASSERT_TRUE(batch.empty());
      }
    });
    int expected = 0;
    for (;;) {
      auto r = co_await rx.recv();
      if (!r) break;
      EXPECT_EQ(*r, expected++);
      EXPECT_LE(rx.size(), 4u);
      if (expected % 100 == 0) co_await sleep(1ms);  // let the sender meet a full queue
    }
    producer.join();
    EXPECT_EQ(expected, 1000);
  }());
}

// Once the receiver is gone a batch fails with kClosed, also one waiting for room, and what
// it had not sent is dropped.
TEST(Channel, BlockingSendAllFailsOnceTheReceiverIsGone) {
  run([]() -> asio::awaitable<void> {
    auto [tx, rx] = channel<std::shared_ptr<int>>(2);
    auto counted = std::make_shared<int>(0);
    std::vector<std::shared_ptr<int>> batch(5, counted);
    std::thread producer([tx = std::move(tx), &batch] { EXPECT_FALSE(tx.blocking_send_all(batch)); });
    while (rx.size() < 2) co_await sleep(1ms);  // two sent, the third waits for room
    rx.close();
    producer.join();
    EXPECT_TRUE(batch.empty());
    {
      auto a = co_await rx.recv();
      auto b = co_await rx.recv();
      EXPECT_TRUE(a && b);
    }
    EXPECT_EQ(counted.use_count(), 1);  // the unsent three were dropped, not leaked
  }());
}

}  // namespace
}  // namespace vorn::async
