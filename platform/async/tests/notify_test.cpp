#include "vorn/async/notify.h"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <memory>

#include "vorn/async/task.h"
#include "vorn/async/testing/run.h"

namespace vorn::async {
namespace {

using testing::run;
using testing::settle;

asio::awaitable<void> wait_on(std::shared_ptr<Notify> n) { co_await n->wait(); }

TEST(Notify, NotifyOneStoresOnePermitWhenNobodyWaits) {
  run([]() -> asio::awaitable<void> {
    auto n = std::make_shared<Notify>();
    n->notify_one();
    n->notify_one();  // permits do not add up
    co_await n->wait();
    auto ex = co_await asio::this_coro::executor;
    auto second = spawn(ex, wait_on(n));
    co_await settle();
    EXPECT_FALSE(second.is_finished());
    n->notify_one();
    EXPECT_TRUE(co_await second.join());
  }());
}

TEST(Notify, NotifyWaitersWakesRegisteredWaitersOnlyAndStoresNoPermit) {
  run([]() -> asio::awaitable<void> {
    auto n = std::make_shared<Notify>();
    Notify::Notified registered = n->notified();
    n->notify_waiters();                  // before wait(): still counts for `registered`
    co_await registered.wait();
    auto ex = co_await asio::this_coro::executor;
    auto later = spawn(ex, wait_on(n));   // registers after the call: keeps waiting
    co_await settle();
    EXPECT_FALSE(later.is_finished());
    n->notify_waiters();
    EXPECT_TRUE(co_await later.join());
  }());
}

asio::awaitable<void> wait_either(std::shared_ptr<Notify> a, std::shared_ptr<Notify> b) {
  using asio::experimental::awaitable_operators::operator||;
  co_await (a->wait() || b->wait());
}

// A waiter chosen by notify_one() that loses a race in the same instant must pass the wake-up
// on; otherwise the other waiter would sleep forever.
TEST(Notify, WakeUpOfLosingRaceIsPassedOn) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto a = std::make_shared<Notify>();
    auto b = std::make_shared<Notify>();
    auto racer = spawn(ex, wait_either(a, b));
    co_await settle();
    auto other = spawn(ex, wait_on(b));  // queued on `b` behind the racer
    co_await settle();
    a->notify_one();  // the racer wins through `a` ...
    b->notify_one();  // ... so the wake-up it also got from `b` goes to `other`
    EXPECT_TRUE(co_await racer.join());
    EXPECT_TRUE(co_await other.join());
  }());
}

TEST(Notify, RaceOfTwoStoredPermitsTakesOnlyOne) {
  run([]() -> asio::awaitable<void> {
    using asio::experimental::awaitable_operators::operator||;
    auto a = std::make_shared<Notify>();
    auto b = std::make_shared<Notify>();
    a->notify_one();
    b->notify_one();
    auto r = co_await (a->wait() || b->wait());
    auto& kept = r.index() == 0 ? b : a;
    co_await kept->wait();  // the loser's permit is still stored
  }());
}

TEST(Notify, AbortedWaiterLeavesNoTrace) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto n = std::make_shared<Notify>();
    auto waiter = spawn(ex, wait_on(n));
    co_await settle();
    waiter.abort();
    auto r = co_await waiter.join();
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, JoinError::Kind::kCancelled);
    n->notify_one();  // nobody waits any more: becomes the permit
    co_await n->wait();
  }());
}

}  // namespace
}  // namespace vorn::async
