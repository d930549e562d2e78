#include "flow_memory.h"

#include <malloc.h>

#include <algorithm>

#include "brimlet/buffer_pool.h"
#include "vorn/async/task.h"
#include "vorn/async/time.h"

namespace brimlet {

// Clears the pending mark however the trim task ends, aborted with its runtime included.
struct FlowMemory::Pending {
  FlowMemory& memory;
  ~Pending() {
    std::lock_guard lock(memory.mutex_);
    memory.pending_ = false;
  }
};

FlowMemory::FlowMemory(FlowMemorySettings settings) : settings_(std::move(settings)) {
  if (!settings_.trim) {
    settings_.trim = [] {
      BufferPool::drop_shared_idle();
      ::malloc_trim(0);
    };
  }
}

FlowMemory& FlowMemory::process() {
  static FlowMemory memory;
  return memory;
}

void FlowMemory::opened() {
  std::lock_guard lock(mutex_);
  ++open_;
  peak_ = std::max(peak_, open_);
}

void FlowMemory::closed(const asio::any_io_executor& ex) {
  {
    std::lock_guard lock(mutex_);
    if (open_ > 0) --open_;
    last_close_ = Clock::now();
    if (pending_ || peak_ - open_ < settings_.bulk) return;
    pending_ = true;
  }
  vorn::async::spawn(ex, trim_when_quiet(), "flow-memory-trim");
}

bool FlowMemory::trim_pending() const {
  std::lock_guard lock(mutex_);
  return pending_;
}

asio::awaitable<void> FlowMemory::trim_when_quiet() {
  Pending pending{*this};
  for (;;) {
    Clock::time_point due;
    {
      std::lock_guard lock(mutex_);
      due = last_close_ + settings_.quiet;
    }
    if (Clock::now() >= due) break;
    co_await vorn::async::sleep_until(due);
  }
  settings_.trim();
  std::lock_guard lock(mutex_);
  peak_ = open_;
}

}  // namespace brimlet
