// The two runtimes: an io_context with the threads that run it and a blocking pool.
//
//   CurrentThreadRuntime rt;                      // the engine's: the caller's thread runs it
//   int n = rt.block_on(main_task());             // returns when main_task() completes
//
//   MultiThreadRuntime service({.worker_threads = 4});   // the local service's
//   spawn(service.executor(), serve(), "server");
//
// Tasks spawned onto a runtime run only while a thread runs it: for CurrentThreadRuntime,
// while some call of block_on() is in progress (on one thread at a time). Destroying a
// runtime (or shutdown()) stops it, joins its threads, destroys every task still pending
// (their joiners see JoinError::Kind::kCancelled), then waits for the blocking pool's running
// jobs to return. Executors of a runtime stay valid only while it lives.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "vorn/async/blocking_pool.h"
#include "vorn/async/task.h"

namespace vorn::async {

namespace detail {

class RuntimeContext;

// The outcome of block_on's main task: its value or its exception, rethrown to the caller.
template <class T>
struct Outcome {
  std::optional<T> value;
  std::exception_ptr error;
  T take() {
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }
};
template <>
struct Outcome<void> {
  std::exception_ptr error;
  void take() {
    if (error) std::rethrow_exception(error);
  }
};

template <class T>
asio::awaitable<void> capture(asio::awaitable<T> main, Outcome<T>* out) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(main);
    } else {
      T value = co_await std::move(main);
      out->value.emplace(std::move(value));
    }
  } catch (...) {
    out->error = std::current_exception();
  }
}

}  // namespace detail

class CurrentThreadRuntime {
 public:
  explicit CurrentThreadRuntime(BlockingPool::Settings blocking = {});
  ~CurrentThreadRuntime();
  CurrentThreadRuntime(const CurrentThreadRuntime&) = delete;
  CurrentThreadRuntime& operator=(const CurrentThreadRuntime&) = delete;

  asio::any_io_executor executor() const;
  BlockingPool& blocking_pool() { return *pool_; }

  // Runs the runtime on the calling thread until `main` completes; returns its value or
  // rethrows its exception. One thread at a time, never from inside one of its tasks.
  template <class T>
  T block_on(asio::awaitable<T> main) {
    detail::Outcome<T> out;
    run_until(detail::capture<T>(std::move(main), &out));
    return out.take();
  }

  void shutdown();

 private:
  void run_until(asio::awaitable<void> main);

  std::unique_ptr<BlockingPool> pool_;
  std::unique_ptr<detail::RuntimeContext> ctx_;
  asio::any_io_executor work_;  // keeps run_one() waiting while every task is parked
};

struct MultiThreadSettings {
  std::size_t worker_threads = 0;  // 0: one per processor
  BlockingPool::Settings blocking;
};

class MultiThreadRuntime {
 public:
  explicit MultiThreadRuntime(MultiThreadSettings settings = {});
  ~MultiThreadRuntime();
  MultiThreadRuntime(const MultiThreadRuntime&) = delete;
  MultiThreadRuntime& operator=(const MultiThreadRuntime&) = delete;

  asio::any_io_executor executor() const;
  BlockingPool& blocking_pool() { return *pool_; }
  std::size_t worker_threads() const { return threads_.size(); }

  // From a thread outside the runtime (never a worker): runs `main` as a task and waits.
  template <class T>
  T block_on(asio::awaitable<T> main) {
    detail::Outcome<T> out;
    run_until(detail::capture<T>(std::move(main), &out));
    return out.take();
  }

  void shutdown();

 private:
  void run_until(asio::awaitable<void> main);

  std::unique_ptr<BlockingPool> pool_;
  std::unique_ptr<detail::RuntimeContext> ctx_;
  asio::any_io_executor work_;
  std::vector<std::thread> threads_;
};

}  // namespace vorn::async
