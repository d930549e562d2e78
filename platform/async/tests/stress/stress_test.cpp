// Races between wake-ups, registrations, closing, cancellation and shutdown, across threads.
// Every wait is bounded by a generous timeout, so that a lost wake-up fails the test instead
// of hanging it; the iteration counts keep each test to seconds on a loaded two-core machine.
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "vorn/async/channel.h"
#include "vorn/async/mutex.h"
#include "vorn/async/notify.h"
#include "vorn/async/runtime.h"
#include "vorn/async/semaphore.h"
#include "vorn/async/task.h"
#include "vorn/async/testing/run.h"
#include "vorn/async/time.h"
#include "vorn/async/unbounded_channel.h"

namespace vorn::async {
namespace {

using namespace std::chrono_literals;

// Each spawned coroutine below is wrapped in timeout(kBound, ...), so a join yields a Result
// holding the timeout's Result; the checks of `r && *r` need both the task to end normally and the
// deadline not to have been hit.
constexpr auto kBound = 60s;  // far beyond any healthy run

MultiThreadSettings workers(std::size_t n) { return {.worker_threads = n, .blocking = {}}; }

// ---- notify: register, check, wait against producers on other threads -------------------

asio::awaitable<void> await_count(std::shared_ptr<Notify> n, std::shared_ptr<std::atomic<int>> count,
                                  int target) {
  for (;;) {
    // The Notified is taken before the count is read, so a notify_waiters that lands between the
    // check and the wait still wakes this waiter; reading the count first could miss that wake-up
    // and park until the deadline.
    Notify::Notified notified = n->notified();
    if (count->load() >= target) co_return;
    co_await notified.wait();
  }
}

// Two producers each add kTarget / 2 = 1000, so the count reaches 2000 only after the last of 2000
// notify_waiters calls; each of the four waiters has to see that final wake-up.
TEST(Stress, NotifyWaitersLosesNoWakeUp) {
  MultiThreadRuntime rt(workers(2));
  for (int round = 0; round < 20; ++round) {
    auto n = std::make_shared<Notify>();
    auto count = std::make_shared<std::atomic<int>>(0);
    constexpr int kTarget = 2000;
    std::vector<JoinHandle<Result<void, Error>>> waiters;
    for (int i = 0; i < 4; ++i) {
      waiters.push_back(spawn(rt.executor(), timeout(kBound, await_count(n, count, kTarget))));
    }
    std::vector<std::thread> producers;
    for (int p = 0; p < 2; ++p) {
      producers.emplace_back([n, count] {
        for (int i = 0; i < kTarget / 2; ++i) {
          count->fetch_add(1);
          n->notify_waiters();
        }
      });
    }
    // The producers are joined first; every increment has happened by then, and what is left is
    // whether each waiter was woken after it.
    for (auto& t : producers) t.join();
    for (auto& w : waiters) {
      auto r = w.blocking_join();
      // `r` fails if the task failed or was cancelled, and `*r` fails if the 60 s deadline ran out
      // first.
      ASSERT_TRUE(r && *r) << "round " << round;
    }
  }
}

// The loop ends on the count alone, not on the number of wake-ups, so it does not matter how many
// of the 500 notify_one calls wake it separately; a notify_one that comes between the load and
// wait() must still end that wait.
asio::awaitable<void> consume_permits(std::shared_ptr<Notify> n, std::shared_ptr<std::atomic<int>> count,
                                      int target) {
  while (count->load() < target) co_await n->wait();
}

TEST(Stress, NotifyOnePermitIsNeverLost) {
  MultiThreadRuntime rt(workers(2));
  for (int round = 0; round < 50; ++round) {
    auto n = std::make_shared<Notify>();
    auto count = std::make_shared<std::atomic<int>>(0);
    constexpr int kTarget = 500;
    auto consumer = spawn(rt.executor(), timeout(kBound, consume_permits(n, count, kTarget)));
    std::thread producer([n, count] {
      for (int i = 0; i < kTarget; ++i) {
        count->fetch_add(1);
        n->notify_one();
      }
    });
    producer.join();
    auto r = consumer.blocking_join();
    ASSERT_TRUE(r && *r) << "round " << round;
  }
}

// ---- channels: closing against receiving -------------------------------------------------

asio::awaitable<int> drain(UnboundedReceiver<int> rx) {
  // Counts messages until recv() gives a falsy result, which ends the loop once the channel is
  // closed and drained.
  int n = 0;
  while (co_await rx.recv()) ++n;
  co_return n;
}

asio::awaitable<int> drain_bounded(Receiver<int> rx) {
  int n = 0;
  while (co_await rx.recv()) ++n;
  co_return n;
}

asio::awaitable<void> send_async(Sender<int> tx, int n) {
  for (int i = 0; i < n; ++i) {
    if (!co_await tx.send(i)) co_return;
  }
}

TEST(Stress, ReceiverSeesEveryMessageThenClosed) {
  MultiThreadRuntime rt(workers(2));
  for (int round = 0; round < 100; ++round) {
    auto [tx, rx] = unbounded_channel<int>();
    auto receiver = spawn(rt.executor(), timeout(kBound, drain(std::move(rx))));
    std::vector<std::thread> senders;
    for (int s = 0; s < 3; ++s) {
      // Each thread holds its own copy of the sender, so the channel stays open until the last
      // copy is gone.
      senders.emplace_back([tx = tx] {
        for (int i = 0; i < 40; ++i) (void)tx.send(i);
      });
    }
    { auto last = std::move(tx); }
    // The test's own sender was dropped in the block above, so closure now depends only on the
    // three thread copies; the receiver must count all 3 × 40 = 120 messages before it sees the
    // channel closed.
    for (auto& t : senders) t.join();
    auto r = receiver.blocking_join();
    ASSERT_TRUE(r && *r) << "round " << round;
    EXPECT_EQ(**r, 120);
  }
}

TEST(Stress, BoundedChannelWithMixedSendersDeliversEverything) {
  MultiThreadRuntime rt(workers(2));
  for (int round = 0; round < 40; ++round) {
    // Capacity 4 keeps the buffer full, so async senders and blocking senders both have to wait
    // for room again and again.
    auto [tx, rx] = channel<int>(4);
    auto receiver = spawn(rt.executor(), timeout(kBound, drain_bounded(std::move(rx))));
    std::vector<JoinHandle<void>> async_senders;
    // Each send_async gets a copy of tx and drops it when the coroutine ends, which is part of
    // what closes the channel.
    for (int s = 0; s < 3; ++s) async_senders.push_back(spawn(rt.executor(), send_async(tx, 50)));
    std::vector<std::thread> threads;
    for (int s = 0; s < 2; ++s) {
      threads.emplace_back([tx = tx] {
        for (int i = 0; i < 50; ++i) ASSERT_TRUE(tx.blocking_send(i));
      });
    }
    { auto last = std::move(tx); }
    for (auto& t : threads) t.join();
    // The async senders must finish normally; a send that gave up on a closed channel would still
    // end the task, but it would leave the count short of 250 (3 × 50 from tasks plus 2 × 50 from
    // threads).
    for (auto& s : async_senders) ASSERT_TRUE(s.blocking_join());
    auto r = receiver.blocking_join();
    ASSERT_TRUE(r && *r) << "round " << round;
    EXPECT_EQ(**r, 250);
  }
}

// ---- locks under contention ----------------------------------------------------------------

asio::awaitable<void> add_under_lock(std::shared_ptr<Mutex> m, std::shared_ptr<long> total, int n) {
  for (int i = 0; i < n; ++i) {
    // The guard is held until the end of the iteration, which covers the read, the occasional
    // yield and the write.
    MutexGuard g = co_await m->lock();
    // Reading, yielding and writing back v + 1 is a deliberate read-modify-write. Without
    // exclusion, an increment made by another task between the read and the write would be
    // overwritten, and the total would fall short of 6400.
    long v = *total;
    if (i % 8 == 0) co_await yield_now();  // hold the lock across a wait now and then
    *total = v + 1;
  }
}

TEST(Stress, MutexExcludesAcrossWorkers) {
  MultiThreadRuntime rt(workers(3));
  auto m = std::make_shared<Mutex>();
  auto total = std::make_shared<long>(0);
  std::vector<JoinHandle<void>> tasks;
  // 32 tasks × 200 increments gives the expected 6400, run on three workers.
  for (int t = 0; t < 32; ++t) tasks.push_back(spawn(rt.executor(), add_under_lock(m, total, 200)));
  for (auto& t : tasks) ASSERT_TRUE(t.blocking_join());
  // The test thread takes the lock before it reads the plain long, so its read comes after the
  // last task's write under the same mutex.
  auto g = m->blocking_lock();
  EXPECT_EQ(*total, 32 * 200);
}

// ---- cancellation while waiting --------------------------------------------------------------

asio::awaitable<int> acquire_with_deadlines(std::shared_ptr<Semaphore> sem, int n) {
  int got = 0;
  for (int i = 0; i < n; ++i) {
    // Deadlines of 50 to 199 µs (50 + i % 200 over 150 attempts) are short enough that many
    // acquires time out while queued behind the three permits.
    auto p = co_await timeout(std::chrono::microseconds(50 + i % 200), sem->acquire());
    if (!p) continue;
    ++got;
    // The permit is held across a yield, so other tasks' acquires stay queued and their deadlines
    // fire while they wait.
    co_await yield_now();
  }
  co_return got;
}

TEST(Stress, TimedOutAcquiresLoseNoPermit) {
  MultiThreadRuntime rt(workers(3));
  auto sem = std::make_shared<Semaphore>(3);
  std::vector<JoinHandle<int>> tasks;
  for (int t = 0; t < 24; ++t) tasks.push_back(spawn(rt.executor(), acquire_with_deadlines(sem, 150)));
  int got = 0;
  for (auto& t : tasks) {
    auto r = t.blocking_join();
    ASSERT_TRUE(r);
    got += *r;
  }
  EXPECT_GT(got, 0);
  // After all 24 tasks end, every permit must be back. An acquire cancelled by its deadline must
  // neither keep a permit nor swallow one that was handed to it.
  EXPECT_EQ(sem->available(), 3u);
}

asio::awaitable<int> receive_with_deadlines(std::shared_ptr<Receiver<int>> rx) {
  int got = 0;
  for (;;) {
    // The deadline of 30 to 129 µs varies with the count received, so timeouts keep landing at
    // different points relative to the producer's sends.
    auto r = co_await timeout(std::chrono::microseconds(30 + got % 100), rx->recv());
    if (!r) continue;  // timed out: the message, if any, must still be there
    // A falsy inner value means the channel is closed and empty, which happens only after the
    // producer's thread has dropped the only sender.
    if (!*r) co_return got;
    ++got;
  }
}

TEST(Stress, TimedOutReceivesLoseNoMessage) {
  MultiThreadRuntime rt(workers(2));
  auto [tx, rx] = channel<int>(2);
  auto shared_rx = std::make_shared<Receiver<int>>(std::move(rx));
  auto receiver = spawn(rt.executor(), timeout(kBound, receive_with_deadlines(shared_rx)));
  // The thread owns the only sender. Closure therefore comes when the thread ends, after all 3000
  // blocking_send calls into a channel of capacity 2.
  std::thread producer([tx = std::move(tx)] {
    for (int i = 0; i < 3000; ++i) ASSERT_TRUE(tx.blocking_send(i));
  });
  producer.join();
  auto r = receiver.blocking_join();
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, 3000);
}

asio::awaitable<int> receive_from_either(std::shared_ptr<UnboundedReceiver<int>> a,
                                         std::shared_ptr<UnboundedReceiver<int>> b, int total) {
  using asio::experimental::awaitable_operators::operator||;
  int got = 0;
  while (got < total) {
    // operator|| waits on both receives and returns a variant holding the result of the one that
    // completed first; the other receive is cancelled.
    auto r = co_await (a->recv() || b->recv());
    // index() tells which side won; a falsy result on that side means its channel closed.
    bool ok = r.index() == 0 ? static_cast<bool>(std::get<0>(r)) : static_cast<bool>(std::get<1>(r));
    if (!ok) break;
    ++got;
  }
  co_return got;
}

// Both receives of a `||` are woken in the same instant again and again; the loser must leave
// its message in its channel.
TEST(Stress, RaceOfTwoReceivesLosesNoMessage) {
  MultiThreadRuntime rt(workers(2));
  constexpr int kPerSide = 3000;
  auto [ta, ra] = unbounded_channel<int>();
  auto [tb, rb] = unbounded_channel<int>();
  auto a = std::make_shared<UnboundedReceiver<int>>(std::move(ra));
  auto b = std::make_shared<UnboundedReceiver<int>>(std::move(rb));
  // The loop stops at 6000 = 2 × kPerSide. The channels never close here, because ta and tb live
  // in this scope until the test ends.
  auto receiver = spawn(rt.executor(), timeout(kBound, receive_from_either(a, b, 2 * kPerSide)));
  // The senders stay alive meanwhile: a closed side would end every race at once.
  std::thread sa([ta = ta] {
    for (int i = 0; i < kPerSide; ++i) (void)ta.send(i);
  });
  std::thread sb([tb = tb] {
    for (int i = 0; i < kPerSide; ++i) (void)tb.send(i);
  });
  sa.join();
  sb.join();
  auto r = receiver.blocking_join();
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, 2 * kPerSide);
}

asio::awaitable<void> wait_and_abort_self(std::shared_ptr<Notify> n) {
  // Nothing ends this loop but an abort, so every join below has to report kCancelled.
  for (;;) co_await n->wait();
}

TEST(Stress, AbortRacingWakeUpsLeavesNoWaiterBehind) {
  MultiThreadRuntime rt(workers(3));
  auto n = std::make_shared<Notify>();
  std::atomic<bool> stop{false};
  // The waker calls notify_one without pause, so aborts race with wake-ups that are already
  // delivered or in flight.
  std::thread waker([&] {
    while (!stop) n->notify_one();
  });
  for (int round = 0; round < 30; ++round) {
    std::vector<JoinHandle<void>> tasks;
    for (int i = 0; i < 20; ++i) tasks.push_back(spawn(rt.executor(), wait_and_abort_self(n)));
    // The aborts are issued right after spawning, so some tasks are aborted before they first run
    // and others while they wait or are being woken.
    for (auto& t : tasks) t.abort();
    for (auto& t : tasks) {
      auto r = t.blocking_join();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, JoinError::Kind::kCancelled);
    }
  }
  // The waker is stopped only after all 30 rounds × 20 tasks have been joined.
  stop = true;
  waker.join();
}

// ---- shutdown against foreign wakers -----------------------------------------------------

asio::awaitable<void> park_on(std::shared_ptr<Notify> n, std::shared_ptr<Mutex> m) {
  for (;;) {
    co_await n->wait();
    // Each wake-up takes the mutex and holds it across a yield, so the runtime can be destroyed
    // while one of its tasks holds the lock.
    MutexGuard g = co_await m->lock();
    co_await yield_now();
  }
}

TEST(Stress, ShutdownWhileOtherThreadsWakeItsTasks) {
  auto n = std::make_shared<Notify>();
  auto m = std::make_shared<Mutex>();
  std::atomic<bool> stop{false};
  std::thread waker([&] {
    while (!stop) {
      n->notify_one();
      n->notify_waiters();
    }
  });
  for (int round = 0; round < 30; ++round) {
    std::vector<JoinHandle<void>> tasks;
    {
      // A fresh runtime each round is destroyed at the end of this block while the waker keeps
      // notifying its tasks.
      MultiThreadRuntime rt(workers(2));
      for (int i = 0; i < 20; ++i) tasks.push_back(spawn(rt.executor(), park_on(n, m)));
      // The yield gives the workers a chance to start some tasks before shutdown, so that shutdown
      // meets tasks in every state.
      std::this_thread::yield();
    }
    // Every task is destroyed before it can finish, so each join reports an error.
    for (auto& t : tasks) EXPECT_FALSE(t.blocking_join());
  }
  stop = true;
  waker.join();
  EXPECT_TRUE(m->try_lock());  // no lock was left held by a destroyed task
}

}  // namespace
}  // namespace vorn::async
