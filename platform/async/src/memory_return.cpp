#include "vorn/async/memory_return.h"

#include <malloc.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/query.hpp>
#include <mutex>

#include "runtime_context.h"
#include "vorn/async/task.h"
#include "vorn/async/time.h"

namespace vorn::async {

struct MemoryReturn::State {
  explicit State(MemoryReturnSettings s) : settings(std::move(s)) {}

  const MemoryReturnSettings settings;
  mutable std::mutex mutex;
  std::size_t held = 0;
  std::size_t peak = 0;  // since the last trim
  bool pending = false;
  Clock::time_point pending_since{};
  Clock::time_point last_release{};
};

namespace {

// Clears the pending mark however the trim task ends, aborted with its runtime included.
struct Pending {
  MemoryReturn::State& state;
  ~Pending() {
    std::lock_guard lock(state.mutex);
    state.pending = false;
  }
};

// A runtime that is shutting down runs nothing more: what its tasks release as they are
// destroyed goes with the runtime, and a task spawned then would only be left behind.
bool shutting_down(const asio::any_io_executor& ex) {
  if (detail::RuntimeInfo::of(ex) == nullptr) return false;  // a context of the runtimes here is an io_context
  return static_cast<asio::io_context&>(asio::query(ex, asio::execution::context)).stopped();
}

asio::awaitable<void> trim_when_quiet(std::shared_ptr<MemoryReturn::State> state) {
  Pending pending{*state};
  const Clock::duration latest = state->settings.latest;
  for (;;) {
    Clock::time_point due;
    Clock::time_point since;
    {
      std::lock_guard lock(state->mutex);
      due = state->last_release + state->settings.quiet;
      since = state->pending_since;
    }
    const Clock::time_point now = Clock::now();
    if (now >= due || now - since >= latest) break;
    co_await sleep_until(now + std::min<Clock::duration>(due - now, latest - (now - since)));
  }
  state->settings.trim();
  std::lock_guard lock(state->mutex);
  state->peak = state->held;
}

}  // namespace

MemoryReturn::MemoryReturn(MemoryReturnSettings settings) {
  if (!settings.trim) settings.trim = [] { ::malloc_trim(0); };
  state_ = std::make_shared<State>(std::move(settings));
}

void MemoryReturn::taken(std::size_t amount) {
  std::lock_guard lock(state_->mutex);
  state_->held += amount;
  state_->peak = std::max(state_->peak, state_->held);
}

void MemoryReturn::released(const asio::any_io_executor& ex, std::size_t amount) {
  {
    std::lock_guard lock(state_->mutex);
    state_->held -= std::min(amount, state_->held);
    state_->last_release = Clock::now();
    if (state_->pending || state_->peak - state_->held < state_->settings.bulk) return;
    if (shutting_down(ex)) return;
    state_->pending = true;
    state_->pending_since = state_->last_release;
  }
  spawn(ex, trim_when_quiet(state_), "memory-trim");
}

bool MemoryReturn::trim_pending() const {
  std::lock_guard lock(state_->mutex);
  return state_->pending;
}

}  // namespace vorn::async
