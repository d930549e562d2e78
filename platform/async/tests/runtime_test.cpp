/*
 * Tests both runtimes. CurrentThreadRuntime runs tasks on the thread that calls block_on, even
 * when they are spawned from other threads. It returns the task's value or rethrows its exception,
 * and stays usable afterwards. MultiThreadRuntime runs tasks on several worker threads at the same
 * time and also supports block_on.
 */
#include "vorn/async/runtime.h"

#include <gtest/gtest.h>

#include <asio/this_coro.hpp>
#include <memory>
#include <mutex>
#include <latch>
#include <stdexcept>
#include <thread>

#include "vorn/async/testing/run.h"
#include "vorn/async/unbounded_channel.h"

namespace vorn::async {
namespace {

using namespace std::chrono_literals;

asio::awaitable<int> twice(int v) {
  co_await yield_now();
  co_return 2 * v;
}

asio::awaitable<void> fail() {
  co_await yield_now();
  // The exception is thrown after a suspension, so it leaves a resumed coroutine and block_on has
  // to carry it out to the caller.
  throw std::invalid_argument("bad start");
}

TEST(CurrentThreadRuntime, BlockOnReturnsTheValueOrRethrows) {
  CurrentThreadRuntime rt;
  EXPECT_EQ(rt.block_on(twice(21)), 42);
  EXPECT_THROW(rt.block_on(fail()), std::invalid_argument);
  // A block_on that threw leaves the runtime able to run the next call.
  EXPECT_EQ(rt.block_on(twice(1)), 2);  // usable again afterwards
}

asio::awaitable<std::thread::id> thread_of_task() { co_return std::this_thread::get_id(); }

// Work spawned from other threads runs on the thread that runs block_on.
TEST(CurrentThreadRuntime, TasksSpawnedFromOtherThreadsRunOnTheRuntimeThread) {
  CurrentThreadRuntime rt;
  auto [tx, rx] = unbounded_channel<JoinHandle<std::thread::id>>();
  std::thread other([ex = rt.executor(), tx = std::move(tx)] {
    // Spawning from another thread is allowed. The handles travel back through the channel to be
    // joined inside block_on.
    for (int i = 0; i < 10; ++i) (void)tx.send(spawn(ex, thread_of_task()));
  });
  rt.block_on([](UnboundedReceiver<JoinHandle<std::thread::id>> rx) -> asio::awaitable<void> {
    const auto self = std::this_thread::get_id();
    for (;;) {
      auto h = co_await rx.recv();
      // The loop ends once the other thread finishes and its copy of the sender is destroyed,
      // which makes recv fail.
      if (!h) break;
      auto id = co_await h->join();
      CO_ASSERT_TRUE(id);
      EXPECT_EQ(*id, self);
    }
  }(std::move(rx)));
  other.join();
}

// Two tasks that can only finish together prove that two workers run them at once.
asio::awaitable<std::thread::id> meet(std::shared_ptr<std::latch> both) {
  // The latch counts 2, so each task blocks its thread until the other arrives. With only one
  // worker running them, neither would finish.
  both->arrive_and_wait();
  co_return std::this_thread::get_id();
}

TEST(MultiThreadRuntime, RunsTasksOnItsWorkersAtOnce) {
  MultiThreadRuntime rt({.worker_threads = 3, .blocking = {}});
  EXPECT_EQ(rt.worker_threads(), 3u);
  auto both = std::make_shared<std::latch>(2);
  auto a = spawn(rt.executor(), meet(both));
  auto b = spawn(rt.executor(), meet(both));
  auto ra = a.blocking_join();
  auto rb = b.blocking_join();
  ASSERT_TRUE(ra && rb);
  EXPECT_NE(*ra, *rb);
  EXPECT_NE(*ra, std::this_thread::get_id());
  // block_on also works on the multi-threaded runtime: twice(5) returns 10.
  EXPECT_EQ(rt.block_on(twice(5)), 10);
}

}  // namespace
}  // namespace vorn::async
