#include "vorn/async/runtime.h"

#include <gtest/gtest.h>

#include <asio/this_coro.hpp>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "support/run.h"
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
  throw std::invalid_argument("bad start");
}

TEST(CurrentThreadRuntime, BlockOnReturnsTheValueOrRethrows) {
  CurrentThreadRuntime rt;
  EXPECT_EQ(rt.block_on(twice(21)), 42);
  EXPECT_THROW(rt.block_on(fail()), std::invalid_argument);
  EXPECT_EQ(rt.block_on(twice(1)), 2);  // usable again afterwards
}

asio::awaitable<std::thread::id> thread_of_task() { co_return std::this_thread::get_id(); }

// Work spawned from other threads runs on the thread that runs block_on.
TEST(CurrentThreadRuntime, TasksSpawnedFromOtherThreadsRunOnTheRuntimeThread) {
  CurrentThreadRuntime rt;
  auto [tx, rx] = unbounded_channel<JoinHandle<std::thread::id>>();
  std::thread other([ex = rt.executor(), tx = std::move(tx)] {
    for (int i = 0; i < 10; ++i) (void)tx.send(spawn(ex, thread_of_task()));
  });
  rt.block_on([](UnboundedReceiver<JoinHandle<std::thread::id>> rx) -> asio::awaitable<void> {
    const auto self = std::this_thread::get_id();
    for (;;) {
      auto h = co_await rx.recv();
      if (!h) break;
      auto id = co_await h->join();
      CO_ASSERT_TRUE(id);
      EXPECT_EQ(*id, self);
    }
  }(std::move(rx)));
  other.join();
}

asio::awaitable<std::thread::id> busy_thread() {
  std::this_thread::sleep_for(2ms);  // hold the worker so that others pick up the rest
  co_return std::this_thread::get_id();
}

TEST(MultiThreadRuntime, RunsTasksOnItsWorkers) {
  MultiThreadRuntime rt({.worker_threads = 3, .blocking = {}});
  EXPECT_EQ(rt.worker_threads(), 3u);
  std::vector<JoinHandle<std::thread::id>> hs;
  for (int i = 0; i < 30; ++i) hs.push_back(spawn(rt.executor(), busy_thread()));
  std::set<std::thread::id> seen;
  for (auto& h : hs) {
    auto r = h.blocking_join();
    ASSERT_TRUE(r);
    seen.insert(*r);
  }
  EXPECT_GT(seen.size(), 1u);
  EXPECT_FALSE(seen.contains(std::this_thread::get_id()));
  EXPECT_EQ(rt.block_on(twice(5)), 10);
}

}  // namespace
}  // namespace vorn::async
