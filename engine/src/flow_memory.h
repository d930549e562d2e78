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

#include "vorn/async/memory_return.h"

namespace brimlet {

// `bulk` counts flows. A trim, unless given, makes the shared buffer pools drop their idle
// buffers (the flows that would take them are gone), then calls malloc_trim(0).
using FlowMemorySettings = vorn::async::MemoryReturnSettings;

class FlowMemory {
 public:
  explicit FlowMemory(FlowMemorySettings settings = {});
  static FlowMemory& process();

  void opened() { memory_.taken(); }
  // Schedules a trim on `ex` when the flows open now are a bulk fewer than the peak since the
  // last trim and no trim is pending.
  void closed(const asio::any_io_executor& ex) { memory_.released(ex); }
  bool trim_pending() const { return memory_.trim_pending(); }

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
  vorn::async::MemoryReturn memory_;
};

}  // namespace brimlet
