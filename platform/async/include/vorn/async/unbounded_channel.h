// An unbounded multi-producer, single-consumer channel.
//
//   auto [tx, rx] = unbounded_channel<Event>();
//   tx.send(Event{...});                            // never waits; any thread
//   while (auto ev = co_await rx.recv()) { ... }    // ends with kClosed
//
// Senders are copyable; the channel closes when the last sender is gone, and the receiver
// then gets kClosed after draining what was sent. Dropping (or close()-ing) the receiver makes
// every later send fail with kClosed. recv() is cancel-safe: no message is lost to a
// cancelled wait.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <utility>

#include "vorn/async/detail/waiter.h"
#include "vorn/async/error.h"
#include "vorn/result.h"

namespace vorn::async {

namespace detail {

template <class T>
class UnboundedState final : public Waitable {
 public:
  std::deque<T> queue;
  std::size_t senders = 1;
  bool rx_closed = false;
  WaiterList receivers;

  bool ready_locked() const { return !queue.empty() || senders == 0 || rx_closed; }

  // Takes the front message, or tells why there is none.
  Result<T, Error> pop() {
    std::lock_guard lock(mutex);
    if (!queue.empty()) {
      T v = std::move(queue.front());
      queue.pop_front();
      return v;
    }
    return err(Error{senders == 0 || rx_closed ? Errc::kClosed : Errc::kEmpty});
  }
};

}  // namespace detail

template <class T>
class UnboundedSender {
 public:
  UnboundedSender() = default;
  explicit UnboundedSender(std::shared_ptr<detail::UnboundedState<T>> s) : state_(std::move(s)) {}
  UnboundedSender(const UnboundedSender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  UnboundedSender(UnboundedSender&&) noexcept = default;
  UnboundedSender& operator=(UnboundedSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~UnboundedSender() { drop(); }

  // Queues the message; kClosed (the message is dropped) once the receiver is gone.
  Result<void, Error> send(T value) const {
    if (!state_) return err(Error{Errc::kClosed});
    detail::WakeList wakes;
    std::lock_guard lock(state_->mutex);
    if (state_->rx_closed) return err(Error{Errc::kClosed});
    state_->queue.push_back(std::move(value));
    if (detail::Waiter* w = state_->receivers.pop_front()) wakes.add(w);
    return {};
  }

  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->rx_closed;
  }

 private:
  void drop() {
    std::shared_ptr<detail::UnboundedState<T>> s = std::move(state_);
    if (!s) return;
    detail::WakeList wakes;
    std::lock_guard lock(s->mutex);
    if (--s->senders == 0) wakes.add_all(s->receivers, 0);
  }

  std::shared_ptr<detail::UnboundedState<T>> state_;
};

template <class T>
class UnboundedReceiver {
 public:
  UnboundedReceiver() = default;
  explicit UnboundedReceiver(std::shared_ptr<detail::UnboundedState<T>> s) : state_(std::move(s)) {}
  UnboundedReceiver(UnboundedReceiver&&) noexcept = default;
  UnboundedReceiver& operator=(UnboundedReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~UnboundedReceiver() { drop(); }

  // The next message; kClosed once every sender is gone and the queue is drained.
  asio::awaitable<Result<T, Error>> recv() { return recv_impl(state_); }
  // kEmpty when nothing is queued now.
  Result<T, Error> try_recv() {
    if (!state_) return err(Error{Errc::kClosed});
    return state_->pop();
  }
  // For a thread outside any runtime.
  Result<T, Error> blocking_recv() {
    if (!state_) return err(Error{Errc::kClosed});
    detail::SyncWaiter w;
    auto ready = [this](detail::Waiter&) { return state_->ready_locked(); };
    detail::park_blocking(*state_, state_->receivers, w, ready);
    return state_->pop();
  }

  // Refuses further sends; what is queued can still be received.
  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->rx_closed = true;
  }

  std::size_t size() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }

 private:
  static asio::awaitable<Result<T, Error>> recv_impl(
      std::shared_ptr<detail::UnboundedState<T>> s) {
    if (!s) co_return err(Error{Errc::kClosed});
    for (;;) {
      detail::AsyncWaiter w;
      auto ready = [&s](detail::Waiter&) { return s->ready_locked(); };
      co_await detail::park(*s, s->receivers, w, ready);
      Result<T, Error> r = s->pop();
      if (r || r.error().code != Errc::kEmpty) co_return std::move(r);
    }
  }

  void drop() {
    std::shared_ptr<detail::UnboundedState<T>> s = std::move(state_);
    if (!s) return;
    std::deque<T> unread;  // destroyed after the lock is released
    std::lock_guard lock(s->mutex);
    s->rx_closed = true;
    unread.swap(s->queue);
  }

  std::shared_ptr<detail::UnboundedState<T>> state_;
};

template <class T>
std::pair<UnboundedSender<T>, UnboundedReceiver<T>> unbounded_channel() {
  auto s = std::make_shared<detail::UnboundedState<T>>();
  return {UnboundedSender<T>(s), UnboundedReceiver<T>(s)};
}

}  // namespace vorn::async
