// Sleeping and deadlines on the steady clock.
//
//   co_await sleep(250ms);
//   Result<Reply, Error> r = co_await timeout(3s, read_reply(stream));   // kTimedOut on expiry
//
// timeout() runs the operation and a timer side by side; whichever ends first wins and the
// other is cancelled (the operation sees operation_aborted at its wait point). If the
// operation finished in the same instant the deadline passed, its value wins: nothing it
// produced is lost. An exception from the operation propagates.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <type_traits>
#include <utility>

#include "vorn/async/error.h"
#include "vorn/result.h"

namespace vorn::async {

using Clock = std::chrono::steady_clock;

asio::awaitable<void> sleep(Clock::duration d);
asio::awaitable<void> sleep_until(Clock::time_point t);
// Lets the other ready tasks of this executor run before continuing.
asio::awaitable<void> yield_now();

// Ticks every `period`, the first tick at `start`. A tick that comes late (the task was busy)
// does not cause a burst: the next one is one period after it.
//
//   Interval every(250ms);
//   for (;;) { co_await every.tick(); run_timers(); }
class Interval {
 public:
  explicit Interval(Clock::duration period, Clock::time_point start = Clock::now())
      : period_(period), next_(start) {}

  // Waits for the next tick and returns its planned time. The Interval must outlive the wait.
  asio::awaitable<Clock::time_point> tick();

 private:
  Clock::duration period_;
  Clock::time_point next_;
};

namespace detail {

// Runs `op` (which sets *done when it completes) until it ends or `deadline` passes,
// whichever is first.
asio::awaitable<void> race_deadline(asio::awaitable<void> op, Clock::time_point deadline,
                                    bool* done);
asio::awaitable<void> mark_done(asio::awaitable<void> op, bool* done);

template <class T>
asio::awaitable<void> store_into(asio::awaitable<T> op, std::optional<T>* out, bool* done) {
  T value = co_await std::move(op);
  out->emplace(std::move(value));
  *done = true;
}

}  // namespace detail

template <class T>
asio::awaitable<Result<T, Error>> timeout_at(Clock::time_point deadline, asio::awaitable<T> op) {
  if constexpr (std::is_void_v<T>) {
    bool done = false;
    asio::awaitable<void> body = detail::mark_done(std::move(op), &done);
    co_await detail::race_deadline(std::move(body), deadline, &done);
    if (!done) co_return err(Error{Errc::kTimedOut});
    co_return Result<void, Error>();
  } else {
    bool done = false;
    std::optional<T> out;
    asio::awaitable<void> body = detail::store_into<T>(std::move(op), &out, &done);
    co_await detail::race_deadline(std::move(body), deadline, &done);
    if (!done) co_return err(Error{Errc::kTimedOut});
    co_return std::move(*out);
  }
}

template <class T>
asio::awaitable<Result<T, Error>> timeout(Clock::duration d, asio::awaitable<T> op) {
  return timeout_at(Clock::now() + d, std::move(op));
}

}  // namespace vorn::async
