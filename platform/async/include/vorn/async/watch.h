// Watch: the latest value of something, with change notification.
//
//   auto [tx, rx] = watch(State{});
//   tx.send(State{...});                       // replaces the value, wakes every receiver
//   while (co_await rx.changed()) use(rx.borrow_and_update());
//
// Receivers only ever see the newest value; intermediate ones may be skipped. changed()
// completes when a value newer than the last one this receiver marked seen exists (and marks
// it seen); it fails with kClosed once the sender is gone and nothing unseen remains.
// Receivers are copyable (a copy starts with the same seen mark); the sender is move-only.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "vorn/async/detail/waiter.h"
#include "vorn/async/error.h"
#include "vorn/result.h"

namespace vorn::async {

namespace detail {

template <class T>
class WatchState final : public Waitable {
 public:
  explicit WatchState(T initial) : value(std::move(initial)) {}

  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
  std::size_t receivers = 0;
  WaiterList waiters;  // arg: the version the waiter has seen
};

}  // namespace detail

template <class T>
class WatchReceiver {
 public:
  WatchReceiver() = default;
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> s, std::uint64_t seen)
      : state_(std::move(s)), seen_(seen) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->receivers;
    }
  }
  WatchReceiver(const WatchReceiver& other) : WatchReceiver(other.state_, other.seen_) {}
  WatchReceiver(WatchReceiver&& other) noexcept
      : state_(std::move(other.state_)), seen_(other.seen_) {}
  WatchReceiver& operator=(WatchReceiver other) noexcept {
    std::swap(state_, other.state_);
    std::swap(seen_, other.seen_);
    return *this;
  }
  ~WatchReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->receivers;
  }

  // A copy of the newest value; does not mark it seen.
  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  // A copy of the newest value, marked seen.
  T borrow_and_update() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }
  // Is there a value this receiver has not marked seen?
  bool has_changed() const {
    std::lock_guard lock(state_->mutex);
    return state_->version != seen_;
  }

  // Waits for an unseen value and marks it seen. The receiver must outlive the wait.
  asio::awaitable<Result<void, Error>> changed() { return changed_impl(state_, &seen_); }

 private:
  // Under `mutex`.
  static bool settled_locked(const detail::WatchState<T>& s, std::uint64_t seen) {
    return s.version != seen || !s.sender_alive;
  }

  static Result<void, Error> take(detail::WatchState<T>& s, std::uint64_t* seen) {
    std::lock_guard lock(s.mutex);
    if (s.version != *seen) {
      *seen = s.version;
      return {};
    }
    return err(Error{Errc::kClosed});
  }

  static asio::awaitable<Result<void, Error>> changed_impl(std::shared_ptr<detail::WatchState<T>> s,
                                                          std::uint64_t* seen) {
    if (!s) co_return err(Error{Errc::kClosed});
    detail::AsyncWaiter w;
    std::uint64_t seen_now = *seen;
    auto ready = [&s, seen_now](detail::Waiter&) { return settled_locked(*s, seen_now); };
    co_await detail::park(*s, s->waiters, w, ready);
    co_return take(*s, seen);
  }

  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
};

template <class T>
class WatchSender {
 public:
  WatchSender() = default;
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~WatchSender() { drop(); }

  // Replaces the value (also with no receiver) and wakes every changed().
  void send(T value) {
    detail::WakeList wakes;
    std::lock_guard lock(state_->mutex);
    std::swap(state_->value, value);  // the old value is destroyed after the lock is released
    ++state_->version;
    wakes.add_all(state_->waiters, 0);
  }

  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  // A receiver that has seen the current value.
  WatchReceiver<T> subscribe() const {
    std::uint64_t version;
    {
      std::lock_guard lock(state_->mutex);
      version = state_->version;
    }
    return WatchReceiver<T>(state_, version);
  }
  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

 private:
  void drop() {
    std::shared_ptr<detail::WatchState<T>> s = std::move(state_);
    if (!s) return;
    detail::WakeList wakes;
    std::lock_guard lock(s->mutex);
    s->sender_alive = false;
    wakes.add_all(s->waiters, 0);
  }

  std::shared_ptr<detail::WatchState<T>> state_;
};

// A watch channel holding `initial`, which the receiver counts as seen.
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto s = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(s), WatchReceiver<T>(s, 0)};
}

}  // namespace vorn::async
