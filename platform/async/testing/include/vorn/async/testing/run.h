// What every module's coroutine tests share: running a test body on a runtime, letting ready
// tasks run, and assertions that a coroutine body can use.
#pragma once

#include <gtest/gtest.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>
#include <cstddef>
#include <utility>

#include "vorn/async/runtime.h"
#include "vorn/async/time.h"

// ASSERT_* returns, which a coroutine cannot; these end an awaitable<void> test body instead.
#define CO_ASSERT_TRUE(cond)               \
  do {                                     \
    if (!(cond)) {                         \
      ADD_FAILURE() << "expected: " #cond; \
      co_return;                           \
    }                                      \
  } while (0)
#define CO_ASSERT_FALSE(cond) CO_ASSERT_TRUE(!(cond))

namespace vorn::async::testing {

// Runs `main` to completion on a fresh single-threaded runtime.
template <class T>
T run(asio::awaitable<T> main) {
  CurrentThreadRuntime rt;
  return rt.block_on(std::move(main));
}

// The same on a runtime with `threads` workers.
template <class T>
T run_multi(asio::awaitable<T> main, std::size_t threads = 4) {
  MultiThreadSettings settings;
  settings.worker_threads = threads;
  MultiThreadRuntime rt(settings);
  return rt.block_on(std::move(main));
}

// Lets every task that is ready now on this executor run (a few rounds of yielding).
inline asio::awaitable<void> settle(int rounds = 8) {
  for (int i = 0; i < rounds; ++i) co_await yield_now();
}

inline asio::awaitable<asio::any_io_executor> current_executor() {
  co_return co_await asio::this_coro::executor;
}

}  // namespace vorn::async::testing
