// What a test server saw, shared between its loop thread (writer) and the test (reader).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace vorn::peers {

// An append-only list guarded by one mutex; every change wakes all waiters, so a test can block
// until the loop thread has recorded enough.
template <class T>
class Journal {
 public:
  // Returns the new item's index, which stays valid for update() because items are never removed.
  size_t add(T item) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
    cv_.notify_all();
    return items_.size() - 1;
  }
  template <class F>
  void update(size_t index, F&& f) {
    std::lock_guard lock(mutex_);
    // An index past the end is ignored; f runs under the lock, so it must not call back into the
    // journal.
    if (index < items_.size()) f(items_[index]);
    cv_.notify_all();
  }
  // Returns a copy, so the reader inspects items without holding the lock.
  std::vector<T> snapshot() const {
    std::lock_guard lock(mutex_);
    return items_;
  }
  size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  // Returns false when the timeout passes first; the predicate is rechecked on every wakeup.
  bool wait_size(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return items_.size() >= n; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<T> items_;
};

// A counter a test can wait on.
class Tally {
 public:
  void add(long delta) {
    std::lock_guard lock(mutex_);
    value_ += delta;
    cv_.notify_all();
  }
  long value() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  bool wait_at_least(long n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return value_ >= n; });
  }
  bool wait_at_most(long n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return value_ <= n; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  long value_ = 0;
};

}  // namespace vorn::peers
