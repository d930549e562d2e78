// Gives the allocator's free memory back to the system after a burst of connections closed.
// The allocator keeps what a thousand relayed flows freed in its arenas, and the relay's
// buffer pools keep the buffers they last lent, where it counts as the process's memory long
// after the flows are gone; once the flows have gone quiet it is returned (malloc_trim) in one
// go, never once per close.
//
//   FlowMemory::process().opened();
//   ...                                   // the flow runs
//   FlowMemory::process().closed(ex);     // a bulk of closes: one trim once they stop
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>

namespace brimlet {

struct FlowMemorySettings {
  // Closes since the last trim (net of opens, from the peak) that make a bulk.
  std::size_t bulk = 64;
  // How long after the last close of a bulk the trim waits for more closes.
  std::chrono::steady_clock::duration quiet = std::chrono::seconds(1);
  // What a trim does; by default the shared buffer pools drop their idle buffers (the
  // flows that would take them are gone), then malloc_trim(0).
  std::function<void()> trim;
};

class FlowMemory {
 public:
  explicit FlowMemory(FlowMemorySettings settings = {});
  static FlowMemory& process();

  void opened();
  // Schedules a trim on `ex` when the flows open now are a bulk fewer than the peak since the
  // last trim and no trim is pending.
  void closed(const asio::any_io_executor& ex);
  bool trim_pending() const;

  // Counts one flow for as long as it lives.
  class Scope {
   public:
    Scope(FlowMemory& memory, asio::any_io_executor ex) : memory_(memory), ex_(std::move(ex)) { memory_.opened(); }
    ~Scope() { memory_.closed(ex_); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    FlowMemory& memory_;
    asio::any_io_executor ex_;
  };

 private:
  using Clock = std::chrono::steady_clock;
  struct Pending;
  asio::awaitable<void> trim_when_quiet();

  FlowMemorySettings settings_;
  mutable std::mutex mutex_;
  std::size_t open_ = 0;
  std::size_t peak_ = 0;  // since the last trim
  bool pending_ = false;
  Clock::time_point last_close_{};
};

}  // namespace brimlet
