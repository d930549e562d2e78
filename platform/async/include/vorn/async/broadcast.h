// Broadcast: every receiver gets every message (a copy), within a bounded capacity.
//
//   auto [tx, rx] = broadcast<Shutdown>(1);
//   tx.send(Shutdown{});                          // kClosed if nobody listens
//   auto rx2 = tx.subscribe();                    // sees messages sent from now on
//   Result<Shutdown, Error> m = co_await rx.recv();
//
// The channel keeps the last `capacity` messages. A receiver that fell further behind gets
// kLagged with the number of messages it lost, and its next recv() continues from the oldest
// message still kept. Senders are copyable; once the last is gone, receivers get kClosed after
// reading what is left. recv() is cancel-safe.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <utility>

#include "vorn/async/detail/waiter.h"
#include "vorn/async/error.h"
#include "vorn/result.h"

namespace vorn::async {

namespace detail {

template <class T>
class BroadcastState final : public Waitable {
 public:
  explicit BroadcastState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

  const std::size_t capacity;
  std::deque<T> ring;       // the last `capacity` messages
  std::uint64_t head = 0;   // sequence number of ring.front()
  std::uint64_t next = 0;   // sequence number of the next message
  std::size_t senders = 1;
  std::size_t receivers = 0;
  WaiterList waiters;

  bool ready_locked(std::uint64_t pos) const { return pos < next || pos < head || senders == 0; }

  Result<T, Error> take(std::uint64_t* pos) {
    std::lock_guard lock(mutex);
    if (*pos < head) {
      Error e{Errc::kLagged, head - *pos};
      *pos = head;
      return err(e);
    }
    if (*pos < next) {
      T v = ring[static_cast<std::size_t>(*pos - head)];
      ++*pos;
      return v;
    }
    return err(Error{senders == 0 ? Errc::kClosed : Errc::kEmpty});
  }
};

}  // namespace detail

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver() = default;
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> s, std::uint64_t pos)
      : state_(std::move(s)), pos_(pos) {}
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : state_(std::move(other.state_)), pos_(other.pos_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
      pos_ = other.pos_;
    }
    return *this;
  }
  ~BroadcastReceiver() { drop(); }

  // The next message, kLagged, or kClosed. The receiver must outlive the wait.
  asio::awaitable<Result<T, Error>> recv() { return recv_impl<false>(state_, &pos_); }
  // As recv(), but a cancelled wait gives kCancelled instead of throwing.
  asio::awaitable<Result<T, Error>> recv_or_cancelled() { return recv_impl<true>(state_, &pos_); }
  // kEmpty when no unread message is there now.
  Result<T, Error> try_recv() {
    if (!state_) return err(Error{Errc::kClosed});
    return state_->take(&pos_);
  }
  // A new receiver that sees messages sent from now on.
  BroadcastReceiver resubscribe() const;

 private:
  template <bool kCancelAsValue>
  static asio::awaitable<Result<T, Error>> recv_impl(
      std::shared_ptr<detail::BroadcastState<T>> s, std::uint64_t* pos) {
    if (!s) co_return err(Error{Errc::kClosed});
    for (;;) {
      detail::AsyncWaiter w;
      std::uint64_t at = *pos;
      auto ready = [&s, at](detail::Waiter&) { return s->ready_locked(at); };
      if constexpr (kCancelAsValue) {
        if (!co_await detail::park_or_cancelled(*s, s->waiters, w, ready)) {
          co_return err(Error{Errc::kCancelled});
        }
      } else {
        co_await detail::park(*s, s->waiters, w, ready);
      }
      Result<T, Error> r = s->take(pos);
      if (r || r.error().code != Errc::kEmpty) co_return std::move(r);
    }
  }

  void drop() {
    std::shared_ptr<detail::BroadcastState<T>> s = std::move(state_);
    if (!s) return;
    std::lock_guard lock(s->mutex);
    --s->receivers;
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t pos_ = 0;
};

template <class T>
class BroadcastSender {
 public:
  BroadcastSender() = default;
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> s) : state_(std::move(s)) {}
  BroadcastSender(const BroadcastSender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  BroadcastSender(BroadcastSender&&) noexcept = default;
  BroadcastSender& operator=(BroadcastSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~BroadcastSender() { drop(); }

  // Sends to every receiver; returns how many there are, or kClosed (the message is
  // dropped) when there are none.
  Result<std::size_t, Error> send(T value) const {
    if (!state_) return err(Error{Errc::kClosed});
    std::deque<T> evicted;  // destroyed after the lock is released
    detail::WakeList wakes;
    std::lock_guard lock(state_->mutex);
    if (state_->receivers == 0) return err(Error{Errc::kClosed});
    state_->ring.push_back(std::move(value));
    ++state_->next;
    if (state_->ring.size() > state_->capacity) {
      evicted.push_back(std::move(state_->ring.front()));
      state_->ring.pop_front();
      ++state_->head;
    }
    wakes.add_all(state_->waiters, 0);
    return state_->receivers;
  }

  // A receiver that sees messages sent from now on.
  BroadcastReceiver<T> subscribe() const {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    return BroadcastReceiver<T>(state_, state_->next);
  }
  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

 private:
  void drop() {
    std::shared_ptr<detail::BroadcastState<T>> s = std::move(state_);
    if (!s) return;
    detail::WakeList wakes;
    std::lock_guard lock(s->mutex);
    if (--s->senders == 0) wakes.add_all(s->waiters, 0);
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
};

template <class T>
BroadcastReceiver<T> BroadcastReceiver<T>::resubscribe() const {
  std::lock_guard lock(state_->mutex);
  ++state_->receivers;
  return BroadcastReceiver<T>(state_, state_->next);
}

template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t capacity) {
  auto s = std::make_shared<detail::BroadcastState<T>>(capacity);
  s->receivers = 1;
  return {BroadcastSender<T>(s), BroadcastReceiver<T>(s, 0)};
}

}  // namespace vorn::async
