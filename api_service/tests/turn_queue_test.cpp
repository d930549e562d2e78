#include "ipc/turn_queue.h"

#include <gtest/gtest.h>

#include <atomic>

#include "vorn/async/task.h"
#include "vorn/async/testing/run.h"
#include "vorn/async/time.h"

namespace vorn::api {
namespace {

using namespace std::chrono_literals;

// A UI that has a frame waiting for it and reads none of it.
class StuckReader : public ReadProgress {
 public:
  std::uint64_t taken() const override { return 0; }
  bool behind() const override { return true; }
  bool writing() const override { return true; }
  void cut() override { cuts.fetch_add(1); }
  std::atomic<int> cuts{0};
};

// One request of `reader`'s connection; `got` is set once it has had its turn.
asio::awaitable<void> take_and_hold(std::shared_ptr<TurnQueue> queue, std::shared_ptr<StuckReader> reader,
                                    bool& got) {
  auto turn = co_await queue->take(reader);
  got = true;
}

// A UI busy with its own answers keeps them however long it takes, even with more of its own
// requests waiting; once another connection's request waits, the holder that does not read is
// cut so that one gets on.
TEST(TurnQueue, AHolderThatDoesNotReadIsCutOnlyForAnotherConnection) {
  async::testing::run([]() -> asio::awaitable<void> {
    const auto ex = co_await async::testing::current_executor();
    auto queue = TurnQueue::create(1, 20ms, ex);
    auto ui = std::make_shared<StuckReader>();
    auto other = std::make_shared<StuckReader>();

    auto held = queue->try_take(ui);
    CO_ASSERT_TRUE(held.has_value());
    bool ui_second = false;
    async::spawn(ex, take_and_hold(queue, ui, ui_second), "ui's second request");
    // Many stall times pass with only the UI's own request waiting.
    co_await async::sleep(400ms);
    EXPECT_EQ(ui->cuts.load(), 0);

    bool other_got = false;
    async::spawn(ex, take_and_hold(queue, other, other_got), "another connection's request");
    for (int i = 0; i < 6000 && ui->cuts.load() == 0; ++i) co_await async::sleep(10ms);
    EXPECT_EQ(ui->cuts.load(), 1) << "waiting for the UI that does not read to be cut for another connection";
    EXPECT_EQ(other->cuts.load(), 0);

    // Once the cut connection's turn comes back, the requests waiting get theirs in turn.
    held.reset();
    for (int i = 0; i < 6000 && !(ui_second && other_got); ++i) co_await async::sleep(10ms);
    EXPECT_TRUE(ui_second) << "waiting for the UI's own second request to get a turn";
    EXPECT_TRUE(other_got) << "waiting for the other connection's request to get a turn";
  }());
}

}  // namespace
}  // namespace vorn::api
