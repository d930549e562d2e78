// A bounded multi-producer, single-consumer channel with back-pressure.
//
//   auto [tx, rx] = channel<Packet>(256);
//   co_await tx.send(std::move(p));       // waits for room, senders served in arrival order
//   tx.try_send(std::move(p));            // any thread, never waits: kFull or kClosed
//   tx.blocking_send(std::move(p));       // a thread outside any runtime: waits for room
//   Result<Packet, Error> r = co_await rx.recv();
//
// Senders are copyable; the channel closes when the last one is gone, and the receiver gets
// kClosed after draining. Once the receiver is dropped (or close()d), sends fail with kClosed.
// recv() is cancel-safe. A send() cancelled while waiting drops its message and takes no room;
// a failed try_send() leaves its argument untouched.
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
class BoundedState final : public Waitable {
 public:
  explicit BoundedState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

  const std::size_t capacity;
  std::deque<T> queue;
  std::size_t reserved = 0;  // room granted to woken senders that have not pushed yet
  std::size_t senders = 1;
  bool rx_closed = false;
  WaiterList send_waiters;  // grant 1: a slot is reserved for it
  WaiterList receivers;

  bool has_room_locked() const { return queue.size() + reserved < capacity; }

  // Under `mutex`: a sender may go ahead at once (room and nobody queued before it) or must
  // learn that the channel closed.
  bool send_ready_locked(Waiter& w) {
    if (rx_closed) return true;
    if (!send_waiters.empty() || !has_room_locked()) return false;
    ++reserved;
    w.grant = 1;
    return true;
  }

  bool recv_ready_locked() const { return !queue.empty() || senders == 0 || rx_closed; }

  void grant_senders_locked(WakeList& wakes) {
    while (!send_waiters.empty() && has_room_locked()) {
      ++reserved;
      Waiter* w = send_waiters.pop_front();
      w->grant = 1;
      wakes.add(w);
    }
  }

  void push_locked(T&& value, WakeList& wakes) {
    queue.push_back(std::move(value));
    if (Waiter* w = receivers.pop_front()) wakes.add(w);
  }

  // Pushes with a reserved slot (its `grant`), or fails when the receiver is gone meanwhile.
  Result<void, Error> push_reserved(T&& value, std::uint64_t grant) {
    WakeList wakes;
    std::lock_guard lock(mutex);
    if (grant != 0) --reserved;
    if (rx_closed) return err(Error{Errc::kClosed});
    push_locked(std::move(value), wakes);
    return {};
  }

  Result<T, Error> pop() {
    WakeList wakes;
    std::lock_guard lock(mutex);
    if (!queue.empty()) {
      T v = std::move(queue.front());
      queue.pop_front();
      grant_senders_locked(wakes);
      return v;
    }
    return err(Error{senders == 0 || rx_closed ? Errc::kClosed : Errc::kEmpty});
  }

  void on_waiter_removed(Waiter&, WakeList& wakes) override { grant_senders_locked(wakes); }

  void give_back(Waiter& w) override {
    if (w.grant == 0) return;
    WakeList wakes;
    std::lock_guard lock(mutex);
    --reserved;
    grant_senders_locked(wakes);
  }
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::BoundedState<T>> s) : state_(std::move(s)) {}
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { drop(); }

  // Waits for room, then queues the message; kClosed once the receiver is gone.
  asio::awaitable<Result<void, Error>> send(T value) const { return send_impl(state_, std::move(value)); }

  // Queues the message only if there is room now and no sender is waiting.
  Result<void, Error> try_send(T&& value) const { return try_send_impl(std::move(value)); }
  Result<void, Error> try_send(const T& value) const { return try_send_impl(value); }

  // For a thread outside any runtime: waits for room like send().
  Result<void, Error> blocking_send(T value) const {
    if (!state_) return err(Error{Errc::kClosed});
    detail::SyncWaiter w;
    auto ready = [this](detail::Waiter& x) { return state_->send_ready_locked(x); };
    detail::park_blocking(*state_, state_->send_waiters, w, ready);
    std::uint64_t grant = std::exchange(w.grant, 0);
    return state_->push_reserved(std::move(value), grant);
  }

  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->rx_closed;
  }
  std::size_t capacity() const { return state_ ? state_->capacity : 0; }

 private:
  template <class U>
  Result<void, Error> try_send_impl(U&& value) const {
    if (!state_) return err(Error{Errc::kClosed});
    detail::WakeList wakes;
    std::lock_guard lock(state_->mutex);
    if (state_->rx_closed) return err(Error{Errc::kClosed});
    if (!state_->send_waiters.empty() || !state_->has_room_locked()) return err(Error{Errc::kFull});
    state_->push_locked(T(std::forward<U>(value)), wakes);
    return {};
  }

  static asio::awaitable<Result<void, Error>> send_impl(std::shared_ptr<detail::BoundedState<T>> s,
                                                       T value) {
    if (!s) co_return err(Error{Errc::kClosed});
    detail::AsyncWaiter w;
    auto ready = [&s](detail::Waiter& x) { return s->send_ready_locked(x); };
    co_await detail::park(*s, s->send_waiters, w, ready);
    std::uint64_t grant = std::exchange(w.grant, 0);
    co_return s->push_reserved(std::move(value), grant);
  }

  void drop() {
    std::shared_ptr<detail::BoundedState<T>> s = std::move(state_);
    if (!s) return;
    detail::WakeList wakes;
    std::lock_guard lock(s->mutex);
    if (--s->senders == 0) wakes.add_all(s->receivers, 0);
  }

  std::shared_ptr<detail::BoundedState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::BoundedState<T>> s) : state_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { drop(); }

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
    for (;;) {
      Result<T, Error> r = state_->pop();
      if (r || r.error().code != Errc::kEmpty) return r;
      detail::SyncWaiter w;
      auto ready = [this](detail::Waiter&) { return state_->recv_ready_locked(); };
      detail::park_blocking(*state_, state_->receivers, w, ready);
    }
  }

  // Refuses further sends (waiting senders fail with kClosed); what is queued can still be
  // received.
  void close() {
    if (!state_) return;
    detail::WakeList wakes;
    std::lock_guard lock(state_->mutex);
    state_->rx_closed = true;
    wakes.add_all(state_->send_waiters, 0);
  }

  std::size_t size() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }

 private:
  static asio::awaitable<Result<T, Error>> recv_impl(std::shared_ptr<detail::BoundedState<T>> s) {
    if (!s) co_return err(Error{Errc::kClosed});
    for (;;) {
      detail::AsyncWaiter w;
      auto ready = [&s](detail::Waiter&) { return s->recv_ready_locked(); };
      co_await detail::park(*s, s->receivers, w, ready);
      Result<T, Error> r = s->pop();
      if (r || r.error().code != Errc::kEmpty) co_return std::move(r);
    }
  }

  void drop() {
    std::shared_ptr<detail::BoundedState<T>> s = std::move(state_);
    if (!s) return;
    std::deque<T> unread;  // destroyed after the lock is released
    detail::WakeList wakes;
    std::lock_guard lock(s->mutex);
    s->rx_closed = true;
    unread.swap(s->queue);
    wakes.add_all(s->send_waiters, 0);
  }

  std::shared_ptr<detail::BoundedState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto s = std::make_shared<detail::BoundedState<T>>(capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace vorn::async
