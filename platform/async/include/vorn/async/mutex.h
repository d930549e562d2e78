// A fair (FIFO) async mutex. Hold its guard across co_await as long as needed; it is never
// held by a thread, only by a task.
//
//   MutexGuard g = co_await mutex.lock();   // unlocked when `g` is destroyed (or g.release())
#pragma once

#include <asio/awaitable.hpp>
#include <optional>

#include "vorn/async/semaphore.h"

namespace vorn::async {

using MutexGuard = Semaphore::Permit;

class Mutex {
 public:
  Mutex() : sem_(1) {}

  // Waits in arrival order; throws operation_aborted when the task is cancelled.
  asio::awaitable<MutexGuard> lock() const { return sem_.acquire(1); }
  std::optional<MutexGuard> try_lock() const { return sem_.try_acquire(1); }
  // For a thread outside any runtime.
  MutexGuard blocking_lock() const { return sem_.blocking_acquire(1); }

 private:
  Semaphore sem_;
};

}  // namespace vorn::async
