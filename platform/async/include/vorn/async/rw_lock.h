// A fair async read-write lock: any number of readers or one writer, served in arrival order
// (a waiting writer holds back the readers that come after it, so writers never starve).
//
//   ReadGuard r = co_await lock.read();
//   WriteGuard w = co_await lock.write();
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <optional>

#include "vorn/async/semaphore.h"

namespace vorn::async {

using ReadGuard = Semaphore::Permit;
using WriteGuard = Semaphore::Permit;

class RwLock {
 public:
  // A writer takes every permit, a reader one.
  static constexpr std::size_t kMaxReaders = std::size_t{1} << 30;

  RwLock() : sem_(kMaxReaders) {}

  asio::awaitable<ReadGuard> read() const { return sem_.acquire(1); }
  asio::awaitable<WriteGuard> write() const { return sem_.acquire(kMaxReaders); }
  std::optional<ReadGuard> try_read() const { return sem_.try_acquire(1); }
  std::optional<WriteGuard> try_write() const { return sem_.try_acquire(kMaxReaders); }
  ReadGuard blocking_read() const { return sem_.blocking_acquire(1); }
  WriteGuard blocking_write() const { return sem_.blocking_acquire(kMaxReaders); }

 private:
  Semaphore sem_;
};

}  // namespace vorn::async
