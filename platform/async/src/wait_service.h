// The registry of coroutines parked on the kit's primitives, one per execution context.
// Asio's own services destroy their pending operations when a context is destroyed; this one
// does the same for ours, so that a runtime's shutdown frees every task it still holds.
#pragma once

#include <asio/execution_context.hpp>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "vorn/async/detail/waiter.h"

namespace vorn::async::detail {

class WaitService : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit WaitService(asio::execution_context& ctx);
  ~WaitService() override;

  void add(AsyncWaiter& w);
  // Around a completion: unregisters the waiter and counts the post in flight.
  void begin_complete(AsyncWaiter& w);
  void end_complete();

 private:
  void shutdown() override;
  void unlink_locked(AsyncWaiter& w);

  std::mutex mutex_;
  std::condition_variable changed_;
  AsyncWaiter* head_ = nullptr;
  std::size_t inflight_ = 0;
  bool shutting_down_ = false;
};

}  // namespace vorn::async::detail
