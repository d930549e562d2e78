// Tasks: spawning a coroutine onto an executor, aborting it, and awaiting its outcome.
//
//   JoinHandle<int> h = spawn(rt.executor(), compute(7), "compute");
//   Result<int, JoinError> r = co_await h.join();   // or h.abort();
//
// A spawned task runs on its own strand of the executor's context (on a single-threaded
// runtime, on the context itself), so an abort can reach it from any thread. spawn() never
// runs the body inline: it starts on a later turn of its executor. An abort is
// delivered as Asio terminal cancellation: the task sees asio::system_error
// (operation_aborted) at its next wait point, including waits on this kit's primitives and
// `||` races. An exception that escapes a task is logged (subsystem "com.dorvex.vpn1",
// category "async") and reported to the joiner as JoinError::Kind::kFailed; it is never lost.
// Dropping a JoinHandle detaches the task. Tasks still pending when their runtime shuts down
// are destroyed; their joiners see kCancelled.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "vorn/async/detail/waiter.h"
#include "vorn/result.h"

namespace vorn::async {

struct JoinError {
  enum class Kind : std::uint8_t {
    kCancelled,  // aborted, or dropped by its runtime's shutdown, before it finished
    kFailed,     // an exception escaped the task
  };
  Kind kind;
  std::string what;  // kFailed: the exception's text

  // "task cancelled" or "task failed: <what>".
  std::string message() const;
};

namespace detail {

// The non-typed half of a task's shared state; compiled once.
class TaskCore : public Waitable, public std::enable_shared_from_this<TaskCore> {
 public:
  explicit TaskCore(std::string name) : name_(std::move(name)) {}

  const std::string& name() const { return name_; }
  void abort();
  bool is_finished() const { return finished_flag_.load(std::memory_order_acquire); }
  bool abort_requested() const { return abort_requested_.load(std::memory_order_acquire); }

  // Records a failure: logs it unless it is the cancellation of an aborted task.
  void finish_exception(std::exception_ptr e);
  void finish_error(JoinError e);
  // Called when a task's body is destroyed unfinished (its runtime shut down).
  void finish_dropped();

  // Binds the task to the executor it runs on (async tasks only).
  void bind(const asio::any_io_executor& ex);
  asio::cancellation_slot cancellation_slot() { return signal_.slot(); }

  // The joiners and the finished mark, under `mutex`.
  WaiterList joiners;
  bool finished = false;

 protected:
  virtual void store_error_locked(JoinError e) = 0;
  // Under `mutex`: marks the task finished and claims the joiners.
  void mark_finished_locked(WakeList& wakes);

 private:
  void emit_abort();

  std::string name_;
  std::atomic<bool> finished_flag_{false};
  std::atomic<bool> abort_requested_{false};
  asio::any_io_executor executor_;     // under `mutex`; empty for blocking jobs and once finished
  asio::cancellation_signal signal_;   // emitted on executor_ only
};

template <class T>
class TaskState final : public TaskCore {
 public:
  using TaskCore::TaskCore;

  template <class... A>
  void finish_value(A&&... a) {
    WakeList wakes;
    std::lock_guard lock(mutex);
    if (finished) return;
    result.emplace(std::forward<A>(a)...);
    mark_finished_locked(wakes);
  }

  Result<T, JoinError> take() {
    std::lock_guard lock(mutex);
    if (!result) return err(JoinError{JoinError::Kind::kCancelled, "outcome already taken"});
    Result<T, JoinError> r = std::move(*result);
    result.reset();
    return r;
  }

  std::optional<Result<T, JoinError>> result;  // under mutex

 private:
  void store_error_locked(JoinError e) override { result.emplace(err(std::move(e))); }
};

// Starts `body` on a task executor derived from `ex` (see the file comment).
void start_task(const asio::any_io_executor& ex, const std::shared_ptr<TaskCore>& core,
                asio::awaitable<void> body);

template <class T>
asio::awaitable<void> run_task(asio::awaitable<T> task, std::shared_ptr<TaskState<T>> state) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      state->finish_value();
    } else {
      T value = co_await std::move(task);
      state->finish_value(std::move(value));
    }
  } catch (...) {
    state->finish_exception(std::current_exception());
  }
}

asio::awaitable<void> wait_finished(std::shared_ptr<TaskCore> core);
void blocking_wait_finished(TaskCore& core);

}  // namespace detail

// Aborts a task; copyable, usable from any thread, harmless once the task finished.
class AbortHandle {
 public:
  AbortHandle() = default;
  explicit AbortHandle(std::shared_ptr<detail::TaskCore> core) : core_(std::move(core)) {}

  void abort() const {
    if (core_) core_->abort();
  }
  bool is_finished() const { return core_ && core_->is_finished(); }

 private:
  std::shared_ptr<detail::TaskCore> core_;
};

// Aborts a task when it goes out of scope: for tasks that must not outlive their owner.
class AbortOnDrop {
 public:
  AbortOnDrop() = default;
  explicit AbortOnDrop(AbortHandle h) : h_(std::move(h)) {}
  AbortOnDrop(AbortOnDrop&&) noexcept = default;
  AbortOnDrop& operator=(AbortOnDrop&& other) noexcept {
    if (this != &other) {
      h_.abort();
      h_ = std::move(other.h_);
      other.h_ = AbortHandle();
    }
    return *this;
  }
  ~AbortOnDrop() { h_.abort(); }

 private:
  AbortHandle h_;
};

template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;

  bool valid() const { return state_ != nullptr; }
  void abort() const { AbortHandle(state_).abort(); }
  AbortHandle abort_handle() const { return AbortHandle(state_); }
  bool is_finished() const { return state_ && state_->is_finished(); }

  // Waits for the outcome and takes it (once). Cancelling this wait leaves the task running
  // and its outcome in place for a later join().
  asio::awaitable<Result<T, JoinError>> join() { return join_impl(state_); }

  // The same for a thread outside any runtime.
  Result<T, JoinError> blocking_join() {
    if (!state_) return err(JoinError{JoinError::Kind::kCancelled, "no task"});
    detail::blocking_wait_finished(*state_);
    return state_->take();
  }

 private:
  static asio::awaitable<Result<T, JoinError>> join_impl(
      std::shared_ptr<detail::TaskState<T>> state) {
    if (!state) co_return err(JoinError{JoinError::Kind::kCancelled, "no task"});
    co_await detail::wait_finished(state);
    co_return state->take();
  }

  std::shared_ptr<detail::TaskState<T>> state_;
};

// Spawns `task` onto the context of `ex`. `name` tags the task's log lines.
template <class T>
JoinHandle<T> spawn(const asio::any_io_executor& ex, asio::awaitable<T> task,
                    std::string name = {}) {
  auto state = std::make_shared<detail::TaskState<T>>(std::move(name));
  detail::start_task(ex, state, detail::run_task<T>(std::move(task), state));
  return JoinHandle<T>(std::move(state));
}

}  // namespace vorn::async
