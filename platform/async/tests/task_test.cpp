/*
 * Tests spawning tasks and their JoinHandles: a joined value, a thrown exception turned into a
 * kFailed error and logged, aborts at each stage of a task's life, AbortOnDrop, aborts from a
 * foreign thread, and runtime shutdown with tasks still pending. Most tests run inside
 * testing::run, where settle() lets spawned tasks reach their first wait before the test acts on
 * them. Log output is read back through oslog::CaptureSink.
 */
#include "vorn/async/task.h"

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>

#include "vorn/async/notify.h"
#include "vorn/async/oneshot.h"
#include "vorn/async/runtime.h"
#include "vorn/async/testing/run.h"
#include "vorn/oslog/oslog.h"

namespace vorn::async {
namespace {

using namespace std::chrono_literals;
using testing::run;
using testing::settle;

asio::awaitable<int> answer() { co_return 42; }

asio::awaitable<int> fail_with(const char* what) {
  // The yield makes the exception leave the task after it has been resumed, not in its first step.
  co_await yield_now();
  throw std::runtime_error(what);
}

asio::awaitable<void> park_forever(std::shared_ptr<Notify> n) { co_await n->wait(); }

asio::awaitable<void> set_after_wait(std::shared_ptr<Notify> n, std::shared_ptr<bool> reached) {
  co_await n->wait();
  *reached = true;
}

TEST(Task, JoinReturnsTheValue) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto h = spawn(ex, answer());
    auto r = co_await h.join();
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(*r, 42);
    EXPECT_TRUE(h.is_finished());
  }());
}

TEST(Task, EscapingExceptionIsLoggedAndReportedToTheJoiner) {
  oslog::CaptureSink sink;
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // The task's name, "writer", is part of the logged line; the unnamed task further down logs
    // without one.
    auto r = co_await spawn(ex, fail_with("disk on fire"), "writer").join();
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, JoinError::Kind::kFailed);
    EXPECT_EQ(r.error().message(), "task failed: disk on fire");
  }());
  EXPECT_TRUE(sink.contains("task \"writer\" failed: disk on fire"));
  // A detached task's failure is logged just the same.
  sink.clear();
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    spawn(ex, fail_with("lost"));
    co_await settle();
  }());
  EXPECT_TRUE(sink.contains("task failed: lost"));
}

TEST(Task, AbortReachesTheTaskAtItsNextWaitAndIsNotLogged) {
  oslog::CaptureSink sink;
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto n = std::make_shared<Notify>();
    auto reached = std::make_shared<bool>(false);
    auto h = spawn(ex, set_after_wait(n, reached));
    // settle() lets the task park in n->wait(). n is never notified, so the abort is what ends the
    // task, and `reached` stays false.
    co_await settle();
    h.abort();
    auto r = co_await h.join();
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, JoinError::Kind::kCancelled);
    EXPECT_FALSE(*reached);
    h.abort();  // harmless once finished
  }());
  // A cancellation leaves no log entry, unlike a failure.
  EXPECT_TRUE(sink.entries().empty());
}

TEST(Task, AbortBeforeTheFirstRunAndAfterTheEndAreHarmless) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto early = spawn(ex, answer());
    // The abort comes before the task has run, so answer() never produces 42 and the join reports
    // kCancelled.
    early.abort();
    auto r = co_await early.join();
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, JoinError::Kind::kCancelled);

    auto late = spawn(ex, answer());
    // The AbortHandle outlives the join. Aborting through it after the task has finished leaves
    // the value already joined in v unchanged.
    AbortHandle abort = late.abort_handle();
    auto v = co_await late.join();
    abort.abort();
    co_await settle();
    EXPECT_TRUE(v);
  }());
}

TEST(Task, AbortOnDropAbortsWhenItsOwnerGoesAway) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto n = std::make_shared<Notify>();
    auto h = spawn(ex, park_forever(n));
    { AbortOnDrop guard(h.abort_handle()); }
    auto r = co_await h.join();
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, JoinError::Kind::kCancelled);
  }());
}

// Tasks of a multi-threaded runtime are aborted from a foreign thread while they wait.
TEST(Task, AbortFromAnotherThreadOnMultiThreadRuntime) {
  MultiThreadRuntime rt({.worker_threads = 3, .blocking = {}});
  auto n = std::make_shared<Notify>();
  std::vector<JoinHandle<void>> tasks;
  // 50 parked tasks on three workers are aborted from the test thread, not from one of the
  // runtime's workers.
  for (int i = 0; i < 50; ++i) tasks.push_back(spawn(rt.executor(), park_forever(n)));
  for (auto& t : tasks) t.abort();
  for (auto& t : tasks) {
    auto r = t.blocking_join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, JoinError::Kind::kCancelled);
  }
}

// Tasks still waiting when their runtime goes away are destroyed (LeakSanitizer checks that
// their frames are freed) and their joiners learn it.
TEST(Task, ShutdownDestroysPendingTasksAndTellsTheJoiners) {
  auto n = std::make_shared<Notify>();
  auto [tx, rx] = oneshot<int>();
  JoinHandle<void> parked;
  JoinHandle<void> sleeping;
  JoinHandle<int> never_run;
  {
    CurrentThreadRuntime rt;
    auto ex = rt.executor();
    parked = spawn(ex, park_forever(n));
    sleeping = spawn(ex, sleep(1h));
    // block_on(settle()) runs until parked and sleeping sit in their waits. never_run is spawned
    // after that, so it is still only queued when rt is destroyed.
    rt.block_on(settle());
    never_run = spawn(ex, answer());  // queued, never started
  }
  for (auto* h : {&parked, &sleeping}) {
    auto r = h->blocking_join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, JoinError::Kind::kCancelled);
  }
  // A task that never started still reports an error to its joiner.
  EXPECT_FALSE(never_run.blocking_join());
  n->notify_one();  // nobody left waiting
}

}  // namespace
}  // namespace vorn::async
