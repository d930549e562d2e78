// Collects what arrives from other threads and waits for it with a limit, so that tests
// wait for an event instead of sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "vorn/testing/bounded_wait.h"

namespace vorn::ne::testing {

template <class T>
class Inbox {
 public:
  void push(T v) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(v));
    }
    cv_.notify_all();
  }
  // Waits until `pred` holds for the items so far (at most `limit`, which guards a passing
  // path); their copy, which the test then checks and shows when it fails.
  std::vector<T> wait(const std::function<bool(const std::vector<T>&)>& pred,
                      std::chrono::milliseconds limit = vorn::bounded_wait::kPassingPathLimit) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, limit, [&] { return pred(items_); });
    return items_;
  }
  std::vector<T> wait_for_count(std::size_t n, std::chrono::milliseconds limit = vorn::bounded_wait::kPassingPathLimit) {
    return wait([n](const std::vector<T>& v) { return v.size() >= n; }, limit);
  }
  std::vector<T> items() {
    std::lock_guard lock(mutex_);
    return items_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    items_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<T> items_;
};

}  // namespace vorn::ne::testing
