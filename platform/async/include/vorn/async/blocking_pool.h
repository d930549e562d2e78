// A pool of threads for calls that block (the packet reader, getaddrinfo), so that they never
// hold up a runtime thread.
//
//   JoinHandle<int> h = spawn_blocking(co_await asio::this_coro::executor, [] { return read(); });
//   Result<int, JoinError> n = co_await h.join();   // resumes on the caller's executor
//
// Threads start on demand up to `max_threads` and leave after `keep_alive` without work. A job
// that throws is logged and reported as JoinError::Kind::kFailed. Aborting a job that has not
// started yet cancels it; a running job cannot be interrupted (it must watch its own stop flag).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "vorn/async/task.h"

namespace vorn::async {

namespace detail {

class BlockingJob {
 public:
  virtual ~BlockingJob() = default;
  virtual void run() = 0;
};

template <class F, class R>
class BlockingJobImpl final : public BlockingJob {
 public:
  BlockingJobImpl(F f, std::shared_ptr<TaskState<R>> state)
      : f_(std::move(f)), state_(std::move(state)) {}
  // A job dropped unrun (pool closed) is cancelled.
  ~BlockingJobImpl() override { state_->finish_dropped(); }

  void run() override {
    if (state_->abort_requested()) return;  // the destructor reports the cancellation
    try {
      if constexpr (std::is_void_v<R>) {
        f_();
        state_->finish_value();
      } else {
        state_->finish_value(f_());
      }
    } catch (...) {
      state_->finish_exception(std::current_exception());
    }
  }

 private:
  F f_;
  std::shared_ptr<TaskState<R>> state_;
};

}  // namespace detail

class BlockingPool {
 public:
  struct Settings {
    std::size_t max_threads = 64;
    std::chrono::milliseconds keep_alive{10'000};
  };

  explicit BlockingPool(Settings settings);
  BlockingPool() : BlockingPool(Settings{}) {}
  ~BlockingPool();  // close() and join()
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `f()` on a pool thread. Thread-safe.
  template <class F>
  JoinHandle<std::invoke_result_t<F&>> spawn(F f, std::string name = {}) {
    using R = std::invoke_result_t<F&>;
    auto state = std::make_shared<detail::TaskState<R>>(std::move(name));
    submit(std::make_unique<detail::BlockingJobImpl<F, R>>(std::move(f), state));
    return JoinHandle<R>(std::move(state));
  }

  // Refuses new jobs; jobs that have not started end as cancelled.
  void close();
  // close(), then waits for the running jobs to return.
  void join();
  // Threads alive now.
  std::size_t thread_count() const;

 private:
  void submit(std::unique_ptr<detail::BlockingJob> job);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

namespace detail {
// The blocking pool of the runtime that `ex` belongs to; throws std::logic_error for an
// executor of any other context.
BlockingPool& blocking_pool_of(const asio::any_io_executor& ex);
}  // namespace detail

// Runs `f()` on the blocking pool of the runtime that owns `ex`.
template <class F>
JoinHandle<std::invoke_result_t<F&>> spawn_blocking(const asio::any_io_executor& ex, F f,
                                                    std::string name = {}) {
  return detail::blocking_pool_of(ex).spawn(std::move(f), std::move(name));
}

}  // namespace vorn::async
