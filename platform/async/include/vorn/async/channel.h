// A bounded multi-producer, single-consumer channel with back-pressure.
//
//   auto [tx, rx] = channel<Packet>(256);
//   co_await tx.send(std::move(p));       // waits for room, senders served in arrival order
//   tx.try_send(std::move(p));            // any thread, never waits: kFull or kClosed
//   tx.blocking_send(std::move(p));       // a thread outside any runtime: waits for room
//   tx.blocking_send_all(batch);          // the same for each, one lock for all that fit
//   Result<Packet, Error> r = co_await rx.recv();
//
// Senders are copyable; the channel closes when the last one is gone, and the receiver gets
// kClosed after draining. Once the receiver is dropped (or close()d), sends fail with kClosed.
// recv() is cancel-safe. A send() cancelled while waiting drops its message and takes no room;
// a failed try_send() leaves its argument untouched. recv_batch() takes what has queued up
// under one lock: a producer on another thread wakes the receiver once per batch, not once
// per message.
#pragma once

#include <algorithm>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "vorn/async/detail/channel_handles.h"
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

  void close_rx_locked(WakeList& wakes) {
    rx_closed = true;
    wakes.add_all(send_waiters, 0);
  }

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

  Result<std::size_t, Error> pop_into(std::vector<T>& out, std::size_t max) {
    WakeList wakes;
    std::lock_guard lock(mutex);
    if (queue.empty()) return err(Error{senders == 0 || rx_closed ? Errc::kClosed : Errc::kEmpty});
    const std::size_t n = move_front(queue, out, max);
    grant_senders_locked(wakes);
    return n;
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
class Sender : public detail::SenderHandle<detail::BoundedState<T>> {
 public:
  using detail::SenderHandle<detail::BoundedState<T>>::SenderHandle;

  // Waits for room, then queues the message; kClosed once the receiver is gone.
  asio::awaitable<Result<void, Error>> send(T value) const {
    return send_impl(this->state_, std::move(value));
  }

  // Queues the message only if there is room now and no sender is waiting.
  Result<void, Error> try_send(T&& value) const { return try_send_impl(std::move(value)); }
  Result<void, Error> try_send(const T& value) const { return try_send_impl(value); }

  // For a thread outside any runtime: waits for room like send().
  Result<void, Error> blocking_send(T value) const {
    const auto& s = this->state_;
    if (!s) return err(Error{Errc::kClosed});
    std::span<T> one(&value, 1);
    Result<bool, Error> done = push_with_room(one);  // one lock while the receiver keeps up
    if (!done) return err(done.error());
    if (*done) return {};
    return blocking_send_parked(std::move(value));
  }

  // blocking_send() for each message in order, taking the lock once for all that fit and
  // waking the receiver at most once for them; waits for room only when the channel fills.
  // kClosed once the receiver is gone: the messages not sent yet are dropped. `values` is
  // left empty.
  Result<void, Error> blocking_send_all(std::vector<T>& values) const {
    Result<void, Error> result;
    if (!this->state_) result = err(Error{Errc::kClosed});
    std::span<T> rest(values);
    while (result && !rest.empty()) {
      Result<bool, Error> done = push_with_room(rest);
      if (!done) {
        result = err(done.error());
        break;
      }
      if (rest.empty()) break;
      // Full: one message waits its turn for room, the others follow it.
      if (result = blocking_send_parked(std::move(rest.front())); !result) break;
      rest = rest.subspan(1);
    }
    values.clear();
    return result;
  }

  std::size_t capacity() const { return this->state_ ? this->state_->capacity : 0; }

 private:
  // Under one lock, queues the front of `values` while there is room and no sender waits
  // before them, and drops what it queued from `values`: true when nothing is left.
  Result<bool, Error> push_with_room(std::span<T>& values) const {
    const auto& s = this->state_;
    detail::WakeList wakes;  // after the lock: a woken receiver does not meet it held
    std::lock_guard lock(s->mutex);
    if (s->rx_closed) return err(Error{Errc::kClosed});
    std::size_t n = 0;
    while (n < values.size() && s->send_waiters.empty() && s->has_room_locked()) {
      s->push_locked(std::move(values[n]), wakes);
      ++n;
    }
    values = values.subspan(n);
    return values.empty();
  }

  Result<void, Error> blocking_send_parked(T value) const {
    const auto& s = this->state_;
    detail::SyncWaiter w;
    auto ready = [&s](detail::Waiter& x) { return s->send_ready_locked(x); };
    detail::park_blocking(*s, s->send_waiters, w, ready);
    std::uint64_t grant = std::exchange(w.grant, 0);
    return s->push_reserved(std::move(value), grant);
  }

  template <class U>
  Result<void, Error> try_send_impl(U&& value) const {
    const auto& s = this->state_;
    if (!s) return err(Error{Errc::kClosed});
    detail::WakeList wakes;
    std::lock_guard lock(s->mutex);
    if (s->rx_closed) return err(Error{Errc::kClosed});
    if (!s->send_waiters.empty() || !s->has_room_locked()) return err(Error{Errc::kFull});
    s->push_locked(T(std::forward<U>(value)), wakes);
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
};

// recv(), try_recv(), blocking_recv(), close() and size() come from the shared receiver half.
template <class T>
class Receiver : public detail::ReceiverHandle<T, detail::BoundedState<T>> {
 public:
  using detail::ReceiverHandle<T, detail::BoundedState<T>>::ReceiverHandle;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto s = std::make_shared<detail::BoundedState<T>>(capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace vorn::async
