/*
 * Tests for the blocking pool. A spawn_blocking result returns to the calling coroutine's thread,
 * and a throwing job is logged and reported as kFailed. Aborting a queued job cancels it, a closed
 * pool cancels new jobs, and spawn_blocking rejects an executor from outside a runtime.
 */
#include "vorn/async/blocking_pool.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <stdexcept>
#include <thread>

#include "vorn/async/oneshot.h"
#include "vorn/async/testing/run.h"
#include "vorn/oslog/oslog.h"

namespace vorn::async {
namespace {

using testing::run;

TEST(BlockingPool, ResultComesBackOnTheCallersThread) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const auto caller = std::this_thread::get_id();
    // The job runs on a pool thread, so its id differs from the caller's, yet the coroutine
    // resumes on the caller's thread.
    auto h = spawn_blocking(ex, [] { return std::this_thread::get_id(); });
    auto r = co_await h.join();
    CO_ASSERT_TRUE(r);
    EXPECT_NE(*r, caller);
    EXPECT_EQ(std::this_thread::get_id(), caller);
  }());
}

TEST(BlockingPool, ThrowingJobIsLoggedAndReportedAsFailed) {
  // The sink exists before run(), so it records the line written when the job fails, in the
  // named-task format.
  oslog::CaptureSink sink;
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto r = co_await spawn_blocking(ex, []() -> int { throw std::runtime_error("no such host"); },
                                     "resolve")
                 .join();
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, JoinError::Kind::kFailed);
  }());
  EXPECT_TRUE(sink.contains("task \"resolve\" failed: no such host"));
}

TEST(BlockingPool, AbortCancelsAJobThatHasNotStarted) {
  // A single thread keeps the second job queued behind the first, which blocks until release_tx
  // sends. abort() therefore reaches the second job before it starts.
  BlockingPool pool({.max_threads = 1, .keep_alive = std::chrono::milliseconds(100)});
  auto [release_tx, release_rx] = oneshot<int>();
  auto busy = pool.spawn([rx = std::move(release_rx)]() mutable { return *rx.blocking_recv(); });
  std::atomic<bool> ran{false};
  auto queued = pool.spawn([&ran] { ran = true; });
  queued.abort();
  EXPECT_TRUE(release_tx.send(1));
  EXPECT_TRUE(busy.blocking_join());
  auto r = queued.blocking_join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, JoinError::Kind::kCancelled);
  EXPECT_FALSE(ran);
}

TEST(BlockingPool, ClosedPoolCancelsNewJobs) {
  BlockingPool pool;
  pool.close();
  auto r = pool.spawn([] { return 1; }).blocking_join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, JoinError::Kind::kCancelled);
}

TEST(BlockingPool, SpawnBlockingNeedsARuntimeExecutor) {
  asio::io_context other;
  // A plain io_context has no RuntimeInfo and so no blocking pool, which makes spawn_blocking
  // throw.
  EXPECT_THROW(spawn_blocking(other.get_executor(), [] {}), std::logic_error);
}

}  // namespace
}  // namespace vorn::async
