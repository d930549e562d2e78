// Oneshot: one value from one sender to one receiver.
//
//   auto [tx, rx] = oneshot<int>();
//   tx.send(42);                                   // from any thread
//   Result<int, Error> v = co_await rx.recv();     // kClosed: the sender was dropped unsent
//
// recv() is cancel-safe: a value that arrives while the wait is being cancelled stays for the
// next recv(). For a plain signal use oneshot<std::monostate>().
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <utility>

#include "vorn/async/detail/waiter.h"
#include "vorn/async/error.h"
#include "vorn/result.h"

namespace vorn::async {

namespace detail {

template <class T>
class OneshotState final : public Waitable {
 public:
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  WaiterList waiters;

  bool settled_locked() const { return value.has_value() || !sender_alive; }

  Result<T, Error> take() {
    std::optional<T> v;
    {
      std::lock_guard lock(mutex);
      v.swap(value);
    }
    if (!v) return err(Error{Errc::kClosed});
    return std::move(*v);
  }
};

}  // namespace detail

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotSender() { drop(); }

  // Delivers the value and spends the sender. Fails with kClosed (the value is dropped) when
  // the receiver is gone or the sender was spent.
  Result<void, Error> send(T value) {
    std::shared_ptr<detail::OneshotState<T>> s = std::move(state_);
    if (!s) return err(Error{Errc::kClosed});
    detail::WakeList wakes;
    std::lock_guard lock(s->mutex);
    s->sender_alive = false;
    wakes.add_all(s->waiters, 0);
    if (!s->receiver_alive) return err(Error{Errc::kClosed});
    s->value.emplace(std::move(value));
    return {};
  }

  // True once the receiver is gone.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  void drop() {
    std::shared_ptr<detail::OneshotState<T>> s = std::move(state_);
    if (!s) return;
    detail::WakeList wakes;
    std::lock_guard lock(s->mutex);
    s->sender_alive = false;
    wakes.add_all(s->waiters, 0);
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotReceiver() { drop(); }

  // Waits for the value; kClosed when the sender was dropped unsent (or the value was taken).
  asio::awaitable<Result<T, Error>> recv() { return recv_impl(state_); }

  // kEmpty while nothing was sent, kClosed as recv().
  Result<T, Error> try_recv() {
    if (!state_) return err(Error{Errc::kClosed});
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->settled_locked()) return err(Error{Errc::kEmpty});
    }
    return state_->take();
  }

  // For a thread outside any runtime.
  Result<T, Error> blocking_recv() {
    if (!state_) return err(Error{Errc::kClosed});
    detail::SyncWaiter w;
    auto ready = [this](detail::Waiter&) { return state_->settled_locked(); };
    detail::park_blocking(*state_, state_->waiters, w, ready);
    return state_->take();
  }

 private:
  static asio::awaitable<Result<T, Error>> recv_impl(std::shared_ptr<detail::OneshotState<T>> s) {
    if (!s) co_return err(Error{Errc::kClosed});
    detail::AsyncWaiter w;
    auto ready = [&s](detail::Waiter&) { return s->settled_locked(); };
    co_await detail::park(*s, s->waiters, w, ready);
    co_return s->take();
  }

  void drop() {
    std::shared_ptr<detail::OneshotState<T>> s = std::move(state_);
    if (!s) return;
    std::optional<T> unread;  // destroyed after the lock is released
    std::lock_guard lock(s->mutex);
    s->receiver_alive = false;
    unread.swap(s->value);
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto s = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

}  // namespace vorn::async
