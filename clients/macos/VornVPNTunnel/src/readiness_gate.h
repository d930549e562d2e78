// What the start waits on: the engine's ready callback, the engine's start returning before
// it (its start failed), or a stop. The ready callback is a plain C function without a
// context, so the gate of the start in progress is a process-wide value behind its own lock;
// the callback signals the gate while it still holds a reference to it, so a callback that
// races with the end of the wait never touches a gate that is gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace vorn::tunnel_provider {

class ReadinessGate {
 public:
  enum class Outcome { kTimedOut, kReady, kEngineEnded, kCancelled };

  // Whether this was the first word (the one that counts).
  bool signal(Outcome outcome) {
    bool first = false;
    {
      std::lock_guard lock(mutex_);
      first = outcome_ == Outcome::kTimedOut;
      if (first) outcome_ = outcome;
    }
    cv_.notify_all();
    return first;
  }
  // kTimedOut when nothing came within `limit`.
  Outcome wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, limit, [&] { return outcome_ != Outcome::kTimedOut; });
    return outcome_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  Outcome outcome_ = Outcome::kTimedOut;
};

// The gate that the ready callback signals; none outside a start.
void set_current_gate(std::shared_ptr<ReadinessGate> gate);

}  // namespace vorn::tunnel_provider
