// The io_context of our runtimes. A service on it tells, for any executor, whether it belongs
// to one of our runtimes, which blocking pool that runtime has and whether one thread runs it.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/execution_context.hpp>
#include <asio/io_context.hpp>

namespace vorn::async {
class BlockingPool;
}

namespace vorn::async::detail {

class RuntimeInfo : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit RuntimeInfo(asio::execution_context& ctx, BlockingPool* pool = nullptr,
                       bool single_threaded = false)
      : asio::execution_context::service(ctx), pool_(pool), single_threaded_(single_threaded) {}

  BlockingPool* blocking_pool() const { return pool_; }
  bool single_threaded() const { return single_threaded_; }

  // The runtime that `ex` runs on, or nullptr for any other context.
  static const RuntimeInfo* of(const asio::any_io_executor& ex);

 private:
  void shutdown() override {}

  BlockingPool* pool_;
  bool single_threaded_;
};

class RuntimeContext : public asio::io_context {
 public:
  RuntimeContext(BlockingPool* pool, bool single_threaded);
};

}  // namespace vorn::async::detail
