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

#include <algorithm>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "vorn/async/detail/channel_handles.h"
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

  bool recv_ready_locked() const { return !queue.empty() || senders == 0 || rx_closed; }

  void close_rx_locked(WakeList&) { rx_closed = true; }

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

  Result<std::size_t, Error> pop_into(std::vector<T>& out, std::size_t max) {
    std::lock_guard lock(mutex);
    if (queue.empty()) return err(Error{senders == 0 || rx_closed ? Errc::kClosed : Errc::kEmpty});
    const std::size_t n = move_front(queue, out, max);
    return n;
  }
};

}  // namespace detail

template <class T>
class UnboundedSender : public detail::SenderHandle<detail::UnboundedState<T>> {
 public:
  using detail::SenderHandle<detail::UnboundedState<T>>::SenderHandle;

  // Queues the message; kClosed (the message is dropped) once the receiver is gone.
  Result<void, Error> send(T value) const {
    const auto& s = this->state_;
    if (!s) return err(Error{Errc::kClosed});
    detail::WakeList wakes;
    std::lock_guard lock(s->mutex);
    if (s->rx_closed) return err(Error{Errc::kClosed});
    s->queue.push_back(std::move(value));
    if (detail::Waiter* w = s->receivers.pop_front()) wakes.add(w);
    return {};
  }
};

// recv(), try_recv(), blocking_recv(), close() and size() come from the shared receiver half.
template <class T>
class UnboundedReceiver : public detail::ReceiverHandle<T, detail::UnboundedState<T>> {
 public:
  using detail::ReceiverHandle<T, detail::UnboundedState<T>>::ReceiverHandle;
};

template <class T>
std::pair<UnboundedSender<T>, UnboundedReceiver<T>> unbounded_channel() {
  auto s = std::make_shared<detail::UnboundedState<T>>();
  return {UnboundedSender<T>(s), UnboundedReceiver<T>(s)};
}

}  // namespace vorn::async
