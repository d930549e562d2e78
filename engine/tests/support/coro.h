// Helpers for the engine's coroutine tests.
#pragma once

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <utility>

#include "vorn/async/runtime.h"

// ASSERT_* returns, which a coroutine cannot; these end an awaitable<void> test body instead.
#define CO_ASSERT_TRUE(cond)               \
  do {                                     \
    if (!(cond)) {                         \
      ADD_FAILURE() << "expected: " #cond; \
      co_return;                           \
    }                                      \
  } while (0)

namespace brimlet::testing {

// Runs `main` to completion on a fresh single-threaded runtime, as the engine runs.
template <class T>
T run(asio::awaitable<T> main) {
  vorn::async::CurrentThreadRuntime rt;
  return rt.block_on(std::move(main));
}

// An unconnected UDP socket bound to 127.0.0.1 on an ephemeral port.
asio::ip::udp::socket loopback_udp(const asio::any_io_executor& ex);

}  // namespace brimlet::testing
