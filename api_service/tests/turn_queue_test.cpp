#include "ipc/turn_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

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
  bool reads() const override { return false; }
  void cut() override { cuts.fetch_add(1); }
  std::atomic<int> cuts{0};
};

// A UI with a frame waiting for it that takes `step` bytes of it at every look; 0: none.
class SlowReader : public StuckReader {
 public:
  explicit SlowReader(std::uint64_t step) : step_(step) {}
  std::uint64_t taken() const override { return taken_.fetch_add(step_) + step_; }

 private:
  const std::uint64_t step_;
  mutable std::atomic<std::uint64_t> taken_{0};
};

// A connection that has read everything written to it (`reads`), or to which nothing has been
// written since its LOCAL_START reply.
class IdleReader : public StuckReader {
 public:
  explicit IdleReader(bool reads) : reads_(reads) {}
  bool behind() const override { return false; }
  bool writing() const override { return false; }
  bool reads() const override { return reads_; }

 private:
  const bool reads_;
};

// One request of `reader`'s connection; `got` is set once it has had its turn.
asio::awaitable<void> take_and_hold(std::shared_ptr<TurnQueue> queue, std::shared_ptr<StuckReader> reader,
                                    bool& got) {
  auto turn = co_await queue->take(reader);
  got = true;
}

// One request of `reader`'s connection that gives its turn back at once; its place in the
// order of turns is appended to `order`.
asio::awaitable<void> take_in_order(std::shared_ptr<TurnQueue> queue, std::shared_ptr<StuckReader> reader, int name,
                                    std::vector<int>& order) {
  auto turn = co_await queue->take(reader);
  order.push_back(name);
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

// A holder whose UI keeps taking bytes, however few at each look, is never cut, while other
// connections wait for many stall times; one that takes none is.
TEST(TurnQueue, AHolderThatTakesBytesIsNeverJudgedAsTakingNothing) {
  async::testing::run([]() -> asio::awaitable<void> {
    const auto ex = co_await async::testing::current_executor();
    auto queue = TurnQueue::create(2, 20ms, ex);
    auto slow = std::make_shared<SlowReader>(1);
    auto stuck = std::make_shared<SlowReader>(0);
    auto slow_turn = queue->try_take(slow);
    auto stuck_turn = queue->try_take(stuck);
    CO_ASSERT_TRUE(slow_turn.has_value() && stuck_turn.has_value());
    bool other_got = false;
    async::spawn(ex, take_and_hold(queue, std::make_shared<StuckReader>(), other_got), "a waiting request");
    for (int i = 0; i < 6000 && stuck->cuts.load() == 0; ++i) co_await async::sleep(10ms);
    EXPECT_EQ(stuck->cuts.load(), 1) << "waiting for the holder that takes nothing to be cut";
    co_await async::sleep(400ms);  // twenty stall times more
    EXPECT_EQ(slow->cuts.load(), 0);
  }());
}

// The turns go first to connections that have shown that they read; the others, to which
// nothing has been written yet, and those behind on what was, wait in the order they came.
TEST(TurnQueue, OnlyAConnectionThatHasShownItReadsGoesAhead) {
  async::testing::run([]() -> asio::awaitable<void> {
    const auto ex = co_await async::testing::current_executor();
    auto queue = TurnQueue::create(1, 60s, ex);
    auto held = queue->try_take(std::make_shared<StuckReader>());
    CO_ASSERT_TRUE(held.has_value());
    std::vector<int> order;
    // 1 and 2: written nothing yet; 3: behind; 4: a UI that reads; 5: written nothing yet.
    const std::vector<std::shared_ptr<StuckReader>> readers = {
        std::make_shared<IdleReader>(false), std::make_shared<IdleReader>(false), std::make_shared<StuckReader>(),
        std::make_shared<IdleReader>(true), std::make_shared<IdleReader>(false)};
    for (std::size_t i = 0; i < readers.size(); ++i) {
      async::spawn(ex, take_in_order(queue, readers[i], static_cast<int>(i + 1), order), "a waiting request");
      // Each waits before the next comes: on this one thread, the task's few steps to its wait
      // run before this one's after as many turns.
      for (int turn = 0; turn < 16; ++turn) co_await async::yield_now();
    }
    held.reset();
    for (int i = 0; i < 6000 && order.size() < readers.size(); ++i) co_await async::sleep(10ms);
    EXPECT_EQ(order, (std::vector<int>{4, 1, 2, 3, 5}));
  }());
}

}  // namespace
}  // namespace vorn::api
