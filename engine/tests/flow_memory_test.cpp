#include "flow_memory.h"

#include <gtest/gtest.h>

#include "support/coro.h"
#include "vorn/async/notify.h"
#include "vorn/async/time.h"

namespace brimlet {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Closes that stay short of a bulk schedule nothing; a bulk schedules one trim, which waits
// until the closes have stopped for the quiet time, and then counts from the flows left.
TEST(FlowMemory, TrimsOnceAfterABulkOfClosesHasGoneQuiet) {
  testing::run([]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    vorn::async::Notify trimmed;
    int trims = 0;
    Clock::time_point trimmed_at;
    FlowMemory memory({.bulk = 4, .quiet = 100ms, .trim = [&] {
                         ++trims;
                         trimmed_at = Clock::now();
                         trimmed.notify_one();
                       }});
    for (int i = 0; i < 6; ++i) memory.opened();
    for (int i = 0; i < 3; ++i) memory.closed(ex);
    EXPECT_FALSE(memory.trim_pending()) << "3 closes of 6 are no bulk of 4";
    memory.closed(ex);
    EXPECT_TRUE(memory.trim_pending());
    co_await vorn::async::sleep(20ms);
    memory.closed(ex);
    memory.closed(ex);
    const Clock::time_point last_close = Clock::now();
    auto waited = co_await vorn::async::timeout(60s, trimmed.wait());
    if (!waited) {
      ADD_FAILURE() << "waited 60 s for the trim after a bulk of closes";
      co_return;
    }
    EXPECT_EQ(trims, 1);
    EXPECT_GE(trimmed_at - last_close, 100ms);
    co_await vorn::async::testing::settle();
    EXPECT_FALSE(memory.trim_pending());

    // The peak counts from the trim on: two more flows are no bulk.
    memory.opened();
    memory.opened();
    memory.closed(ex);
    memory.closed(ex);
    EXPECT_FALSE(memory.trim_pending());
  }());
}

}  // namespace
}  // namespace brimlet
