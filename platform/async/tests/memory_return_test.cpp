#include "vorn/async/memory_return.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "vorn/async/notify.h"
#include "vorn/async/runtime.h"
#include "vorn/async/task.h"
#include "vorn/async/testing/run.h"
#include "vorn/async/time.h"

namespace vorn::async {
namespace {

using namespace std::chrono_literals;
using testing::run;

// Amounts count as what they are (bytes, say): releases short of a bulk below the peak
// schedule nothing, the one that makes it schedules a trim, and the trim's task runs even when
// the object that scheduled it is gone by then.
TEST(MemoryReturn, ABulkOfReleasedAmountsTrimsOnceEvenAfterItsOwnerIsGone) {
  run([]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    auto trimmed = std::make_shared<Notify>();
    int trims = 0;
    auto memory = std::make_optional<MemoryReturn>(MemoryReturnSettings{.bulk = 1000, .quiet = 50ms, .trim = [&] {
                                                                           ++trims;
                                                                           trimmed->notify_one();
                                                                         }});
    memory->taken(1500);
    memory->released(ex, 600);
    memory->taken(100);
    memory->released(ex, 499);
    EXPECT_FALSE(memory->trim_pending()) << "999 below the peak of 1500 is no bulk of 1000";
    memory->released(ex, 1);
    EXPECT_TRUE(memory->trim_pending());
    memory.reset();
    auto waited = co_await timeout(60s, trimmed->wait());
    if (!waited) {
      ADD_FAILURE() << "waited 60 s for the trim after a bulk of releases";
      co_return;
    }
    EXPECT_EQ(trims, 1);
  }());
}

// Small releases that keep coming (the steady work of others) put a trim off only up to its
// latest time after the bulk's fall.
TEST(MemoryReturn, ReleasesThatKeepComingPutTheTrimOffOnlyUntilItsLatestTime) {
  run([]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    int trims = 0;
    MemoryReturn memory({.bulk = 1000, .quiet = 1h, .latest = 50ms, .trim = [&] { ++trims; }});
    memory.taken(2000);
    memory.released(ex, 1000);
    EXPECT_TRUE(memory.trim_pending());
    // Each release alone would put the trim off by an hour; waits on the trim for at most 60 s.
    for (int i = 0; i < 60000 && trims == 0; ++i) {
      memory.taken(1);
      memory.released(ex, 1);
      co_await sleep(1ms);
    }
    EXPECT_EQ(trims, 1) << "no trim within 60 s of releases every millisecond";
  }());
}

// Releases the amount when destroyed: a task that holds it releases as its runtime drops it.
struct Holding {
  MemoryReturn& memory;
  asio::any_io_executor ex;
  ~Holding() { memory.released(ex, 1); }
};

asio::awaitable<void> hold_for_ever(std::shared_ptr<Holding>) { co_await sleep(std::chrono::hours(1)); }

// What the tasks of a runtime that shuts down release is a bulk, but that runtime runs nothing
// more: no trim is scheduled on it (a task spawned then would be left behind, never run).
TEST(MemoryReturn, ABulkReleasedAsItsRuntimeShutsDownSchedulesNoTrim) {
  int trims = 0;
  MemoryReturn memory({.bulk = 1, .quiet = 0ms, .trim = [&] { ++trims; }});
  memory.taken(1);
  {
    CurrentThreadRuntime rt;
    spawn(rt.executor(), hold_for_ever(std::make_shared<Holding>(memory, rt.executor())));
    rt.block_on(testing::settle());
  }
  EXPECT_FALSE(memory.trim_pending());
  EXPECT_EQ(trims, 0);
}

}  // namespace
}  // namespace vorn::async
