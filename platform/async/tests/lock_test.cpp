/*
 * Tests the fairness of the async Mutex, RwLock and Semaphore. Waiters are served strictly in
 * arrival order, a try_ call never jumps ahead of a queued waiter, and a lock handed to a waiter
 * that cancels in the same instant passes to the next waiter. The helpers take shared_ptrs so that
 * spawned tasks keep the primitive and the shared record alive. Calling settle() after each spawn
 * lets that task reach its wait before the next task is spawned, which fixes the queue order the
 * tests check.
 */
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <memory>
#include <vector>

#include "vorn/async/mutex.h"
#include "vorn/async/notify.h"
#include "vorn/async/rw_lock.h"
#include "vorn/async/semaphore.h"
#include "vorn/async/task.h"
#include "vorn/async/testing/run.h"

namespace vorn::async {
namespace {

using testing::run;
using testing::settle;

asio::awaitable<void> lock_and_record(std::shared_ptr<Mutex> m, std::shared_ptr<std::vector<int>> order,
                                      int id) {
  // The guard is held until the coroutine returns, so the lock is released only after the yield
  // below.
  MutexGuard g = co_await m->lock();
  order->push_back(id);
  // Yielding while holding the lock means the next waiter can only run after this one releases the
  // lock. The recorded order is therefore the hand-over order.
  co_await yield_now();  // hold it across a wait point
}

TEST(Mutex, WaitersGetTheLockInArrivalOrder) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto m = std::make_shared<Mutex>();
    auto order = std::make_shared<std::vector<int>>();
    // try_lock returns an optional guard. Holding it here forces every spawned task to queue.
    std::optional<MutexGuard> held = m->try_lock();
    CO_ASSERT_TRUE(held);
    std::vector<JoinHandle<void>> hs;
    for (int i = 0; i < 5; ++i) {
      hs.push_back(spawn(ex, lock_and_record(m, order, i)));
      co_await settle(2);
    }
    EXPECT_FALSE(m->try_lock());  // no barging past the queue
    // Dropping the guard hands the lock to waiter 0. Each later release hands it to the next
    // waiter in the queue.
    held.reset();
    for (auto& h : hs) EXPECT_TRUE(co_await h.join());
    EXPECT_EQ(*order, (std::vector<int>{0, 1, 2, 3, 4}));
  }());
}

asio::awaitable<bool> lock_unless_stopped(std::shared_ptr<Mutex> m, std::shared_ptr<Notify> stop) {
  using asio::experimental::awaitable_operators::operator||;
  // Index 0 means the lock won the race. The guard inside `r` is dropped on return, so the lock is
  // released at once.
  auto r = co_await (m->lock() || stop->wait());
  co_return r.index() == 0;
}

// The lock handed to a waiter that loses a race in the same instant goes to the next waiter.
TEST(Mutex, LockHandedToACancelledWaiterGoesToTheNext) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto m = std::make_shared<Mutex>();
    auto stop = std::make_shared<Notify>();
    auto order = std::make_shared<std::vector<int>>();
    std::optional<MutexGuard> held = m->try_lock();
    auto racer = spawn(ex, lock_unless_stopped(m, stop));
    co_await settle();
    auto next = spawn(ex, lock_and_record(m, order, 1));
    co_await settle();
    // The stop signal comes before the release, so the racer is woken by both in the same instant.
    // The test expects the racer to report false and the lock to go to `next`, which records only
    // 1.
    stop->notify_one();
    held.reset();
    auto raced = co_await racer.join();
    CO_ASSERT_TRUE(raced);
    EXPECT_FALSE(*raced);
    EXPECT_TRUE(co_await next.join());
    EXPECT_EQ(*order, std::vector<int>{1});
    // Every guard is gone by now, so the lock is free again.
    EXPECT_TRUE(m->try_lock());
  }());
}

asio::awaitable<void> read_and_count(std::shared_ptr<RwLock> l, std::shared_ptr<int> readers) {
  ReadGuard g = co_await l->read();
  ++*readers;
  // Holds the read guard across a wait point while other tasks run.
  co_await settle();
}

asio::awaitable<void> write_and_check(std::shared_ptr<RwLock> l, std::shared_ptr<int> writes) {
  WriteGuard g = co_await l->write();
  ++*writes;
}

TEST(RwLock, ReadersShareAndAWaitingWriterHoldsBackLaterReaders) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto l = std::make_shared<RwLock>();
    auto readers = std::make_shared<int>(0);
    auto writes = std::make_shared<int>(0);
    auto r1 = l->try_read();
    auto r2 = l->try_read();
    CO_ASSERT_TRUE(r1 && r2);
    // Two readers are holding the lock, so a writer cannot get it.
    EXPECT_FALSE(l->try_write());
    auto writer = spawn(ex, write_and_check(l, writes));
    co_await settle();
    // Only readers hold the lock, but try_read still fails because a writer is queued.
    EXPECT_FALSE(l->try_read());  // the writer is queued first
    auto late_reader = spawn(ex, read_and_count(l, readers));
    co_await settle();
    // The late reader queues behind the writer and has not run yet.
    EXPECT_EQ(*readers, 0);
    // Releasing both readers lets the writer run first and then the late reader, giving one write
    // and one read.
    r1.reset();
    r2.reset();
    EXPECT_TRUE(co_await writer.join());
    EXPECT_TRUE(co_await late_reader.join());
    EXPECT_EQ(*writes, 1);
    EXPECT_EQ(*readers, 1);
  }());
}

TEST(Semaphore, BigRequestAtTheHeadHoldsBackSmallerOnes) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // One permit is free. The request for three below waits at the head of the queue.
    auto sem = std::make_shared<Semaphore>(1);
    auto big = spawn(ex, [](std::shared_ptr<Semaphore> s) -> asio::awaitable<std::size_t> {
      auto p = co_await s->acquire(3);
      co_return p.count();
    }(sem));
    co_await settle();
    EXPECT_FALSE(sem->try_acquire(1));  // one is free, but the head waits for three
    // Releasing 2 makes 3 available, which satisfies the head request.
    sem->release(2);
    auto r = co_await big.join();
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(*r, 3u);
    // The permit object `p` is destroyed when the lambda returns, which gives all 3 back.
    EXPECT_EQ(sem->available(), 3u);  // the permit was released with its owner
  }());
}

}  // namespace
}  // namespace vorn::async
