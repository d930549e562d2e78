// The unbounded queues between the drivers: the endpoint driver's queue of connection
// events and each connection driver's queue of endpoint events. A send wakes the consuming
// driver, which takes what is queued on its next poll (it never parks on the queue itself:
// a driver waits for all its sources through one wake-up).
#pragma once

#include <memory>
#include <utility>

#include "ferrule/runtime.h"
#include "vorn/async/unbounded_channel.h"

namespace ferrule::detail {

template <class T>
class EventSender {
 public:
  EventSender() = default;
  EventSender(vorn::async::UnboundedSender<T> tx, Waker consumer)
      : tx_(std::move(tx)), consumer_(std::move(consumer)) {}
  EventSender(const EventSender&) = default;
  EventSender& operator=(const EventSender&) = default;
  EventSender(EventSender&&) noexcept = default;
  EventSender& operator=(EventSender&&) noexcept = default;
  // The consumer looks again: it may have been the last sender, which closes the queue.
  ~EventSender() {
    { auto drop = std::move(tx_); }
    consumer_.wake();
  }

  vorn::Result<void, vorn::async::Error> send(T value) const {
    auto r = tx_.send(std::move(value));
    if (r) consumer_.wake();
    return r;
  }

 private:
  vorn::async::UnboundedSender<T> tx_;
  Waker consumer_;
};

// The queue and the sender every producer copies. `consumer` is the consuming driver's waker.
template <class T>
std::pair<EventSender<T>, vorn::async::UnboundedReceiver<T>> event_queue(Waker consumer) {
  auto [tx, rx] = vorn::async::unbounded_channel<T>();
  return {EventSender<T>(std::move(tx), std::move(consumer)), std::move(rx)};
}

}  // namespace ferrule::detail
