// The halves that the bounded and the unbounded channel share: copyable senders that count
// themselves on the state (the last one gone closes the channel), and the single receiver
// that takes messages and, when dropped, closes the channel and discards what is unread.
//
// A channel's state derives from Waitable and offers, under its mutex:
//   std::deque<T> queue;  std::size_t senders;  bool rx_closed;  WaiterList receivers;
//   bool recv_ready_locked() const;       // a message is queued, or the channel closed
//   void close_rx_locked(WakeList&);      // the receiver refuses further sends
// and, taking the mutex itself,
//   Result<T, Error> pop();               // the front message, or kEmpty / kClosed
//   Result<std::size_t, Error> pop_into(std::vector<T>& out, std::size_t max);
//                                         // up to `max` messages at once, or kEmpty / kClosed
#pragma once

#include <algorithm>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "vorn/async/detail/waiter.h"
#include "vorn/async/error.h"
#include "vorn/result.h"

namespace vorn::async::detail {

// Moves up to `max` messages from the front of `queue` to the end of `out`; how many.
template <class Queue, class T>
std::size_t move_front(Queue& queue, std::vector<T>& out, std::size_t max) {
  const std::size_t n = std::min(max, queue.size());
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(std::move(queue.front()));
    queue.pop_front();
  }
  return n;
}

template <class State>
class SenderHandle {
 public:
  SenderHandle() = default;
  explicit SenderHandle(std::shared_ptr<State> s) : state_(std::move(s)) {}
  SenderHandle(const SenderHandle& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  SenderHandle(SenderHandle&&) noexcept = default;
  SenderHandle& operator=(SenderHandle other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~SenderHandle() { drop(); }

  // True once the receiver is gone or refused further sends.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->rx_closed;
  }

 protected:
  std::shared_ptr<State> state_;

 private:
  void drop() {
    std::shared_ptr<State> s = std::move(state_);
    if (!s) return;
    WakeList wakes;
    std::lock_guard lock(s->mutex);
    if (--s->senders == 0) wakes.add_all(s->receivers, 0);
  }
};

template <class T, class State>
class ReceiverHandle {
 public:
  ReceiverHandle() = default;
  explicit ReceiverHandle(std::shared_ptr<State> s) : state_(std::move(s)) {}
  ReceiverHandle(ReceiverHandle&&) noexcept = default;
  ReceiverHandle& operator=(ReceiverHandle&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~ReceiverHandle() { drop(); }

  // The next message; kClosed once every sender is gone and the queue is drained.
  asio::awaitable<Result<T, Error>> recv() { return recv_impl<false>(state_); }
  // As recv(), but a cancelled wait gives kCancelled instead of throwing (see
  // park_or_cancelled): for loops raced against a stop that wake often.
  asio::awaitable<Result<T, Error>> recv_or_cancelled() { return recv_impl<true>(state_); }
  // Waits for at least one message, then appends every queued one, at most `max`, to `out`
  // under one lock; gives how many. kClosed once every sender is gone and the queue is
  // drained; a cancelled wait gives kCancelled, as recv_or_cancelled().
  asio::awaitable<Result<std::size_t, Error>> recv_batch(std::vector<T>& out, std::size_t max) {
    return recv_batch_impl(state_, &out, max);
  }
  // kEmpty when nothing is queued now.
  Result<T, Error> try_recv() {
    if (!state_) return err(Error{Errc::kClosed});
    return state_->pop();
  }
  // For a thread outside any runtime.
  Result<T, Error> blocking_recv() {
    if (!state_) return err(Error{Errc::kClosed});
    for (;;) {
      Result<T, Error> r = state_->pop();
      if (r || r.error().code != Errc::kEmpty) return r;
      SyncWaiter w;
      auto ready = [this](Waiter&) { return state_->recv_ready_locked(); };
      park_blocking(*state_, state_->receivers, w, ready);
    }
  }

  // Refuses further sends (senders waiting for room fail with kClosed); what is queued can
  // still be received.
  void close() {
    if (!state_) return;
    WakeList wakes;
    std::lock_guard lock(state_->mutex);
    state_->close_rx_locked(wakes);
  }

  std::size_t size() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }

 private:
  // Parks until a message may be there; false when cancelled with kCancelAsValue (with it
  // off, a cancellation throws).
  template <bool kCancelAsValue>
  static asio::awaitable<bool> wait_readable(const std::shared_ptr<State>& s) {
    AsyncWaiter w;
    auto ready = [&s](Waiter&) { return s->recv_ready_locked(); };
    if constexpr (kCancelAsValue) {
      co_return co_await park_or_cancelled(*s, s->receivers, w, ready);
    } else {
      co_await park(*s, s->receivers, w, ready);
      co_return true;
    }
  }

  template <bool kCancelAsValue>
  static asio::awaitable<Result<T, Error>> recv_impl(std::shared_ptr<State> s) {
    if (!s) co_return err(Error{Errc::kClosed});
    for (;;) {
      if (!co_await wait_readable<kCancelAsValue>(s)) co_return err(Error{Errc::kCancelled});
      Result<T, Error> r = s->pop();
      if (r || r.error().code != Errc::kEmpty) co_return std::move(r);
    }
  }

  static asio::awaitable<Result<std::size_t, Error>> recv_batch_impl(std::shared_ptr<State> s,
                                                                   std::vector<T>* out,
                                                                   std::size_t max) {
    if (!s) co_return err(Error{Errc::kClosed});
    for (;;) {
      if (!co_await wait_readable<true>(s)) co_return err(Error{Errc::kCancelled});
      Result<std::size_t, Error> r = s->pop_into(*out, max);
      if (r || r.error().code != Errc::kEmpty) co_return r;
    }
  }

  void drop() {
    std::shared_ptr<State> s = std::move(state_);
    if (!s) return;
    decltype(s->queue) unread;  // destroyed after the lock is released
    WakeList wakes;
    std::lock_guard lock(s->mutex);
    s->close_rx_locked(wakes);
    unread.swap(s->queue);
  }

  std::shared_ptr<State> state_;
};

}  // namespace vorn::async::detail
