/*
 * Time helpers for coroutines. They cover sleeping on a steady_timer bound to the current
 * executor, yielding by posting back onto that executor, a fixed-period Interval, and a deadline
 * race that ends on whichever of an operation and its timer completes first.
 */
#include "vorn/async/time.h"

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <exception>

#include "cancellation.h"

namespace vorn::async {

asio::awaitable<void> sleep_until(Clock::time_point t) {
  asio::steady_timer timer(co_await asio::this_coro::executor, t);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> sleep(Clock::duration d) { return sleep_until(Clock::now() + d); }

asio::awaitable<void> yield_now() {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
}

asio::awaitable<Clock::time_point> Interval::tick() {
  Clock::time_point due = next_;
  co_await sleep_until(due);
  // A late tick never schedules the next one in the past, so missed ticks do not fire in a burst.
  // With a period of 100, due 1000 and a wake at 1350, next_ becomes 1350 instead of 1100.
  next_ = std::max(due + period_, Clock::now());
  co_return due;
}

namespace detail {

// Asio's `||` waits for the first *success*, so an operation that fails would sit out the
// whole deadline; the group here ends on the first completion of either kind.
asio::awaitable<void> race_deadline(asio::awaitable<void> op, Clock::time_point deadline,
                                    bool* done) {
  auto ex = co_await asio::this_coro::executor;
  auto timer = sleep_until(deadline);
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(ex, std::move(op), asio::experimental::deferred),
      asio::co_spawn(ex, std::move(timer), asio::experimental::deferred));
  auto [order, op_error, timer_error] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // Once mark_done has set *done, the operation has finished, and that outcome stands even if the
  // timer completed first.
  if (*done) co_return;
  // order[0] is the index of the first completion: 0 is the operation, whose error is passed on.
  if (order[0] == 0) {
    if (op_error) std::rethrow_exception(op_error);
    co_return;
  }
  if (timer_error) std::rethrow_exception(timer_error);  // we were cancelled ourselves
  // After the deadline, the operation's cancellation is expected and swallowed. Any other error it
  // produced is rethrown.
  if (op_error && !is_cancellation(op_error)) std::rethrow_exception(op_error);
}

asio::awaitable<void> mark_done(asio::awaitable<void> op, bool* done) {
  co_await std::move(op);
  *done = true;
}

}  // namespace detail
}  // namespace vorn::async
