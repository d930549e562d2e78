// Notify: wakes tasks waiting for "something changed", with no lost wake-ups.
//
//   auto notified = notify.notified();   // register first ...
//   if (!ready()) co_await notified.wait();   // ... then check the condition, then wait
//
// - notify_one() wakes one waiter; with none waiting it stores one permit (at most one), which
//   the next wait consumes at once.
// - notify_waiters() wakes every waiter registered (by notified()) before the call, also those
//   that have not reached wait() yet; it stores no permit.
// A Notified whose task is cancelled after notify_one() chose it passes the wake-up on to the
// next waiter (or back to the permit). Non-copyable; share it through a shared_ptr or a member.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>

namespace vorn::async {

namespace detail {
class NotifyState;
}

class Notify {
 public:
  Notify();
  ~Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  class Notified {
   public:
    // Waits once; throws operation_aborted when the task is cancelled.
    asio::awaitable<void> wait();

   private:
    friend class Notify;
    Notified(std::shared_ptr<detail::NotifyState> state, std::uint64_t generation)
        : state_(std::move(state)), generation_(generation) {}
    std::shared_ptr<detail::NotifyState> state_;
    std::uint64_t generation_;
  };

  void notify_one();
  void notify_waiters();
  // Registers a waiter now; see the file comment.
  Notified notified() const;
  // notified().wait(): waits for the next notify_waiters() or a notify_one().
  asio::awaitable<void> wait() const;

 private:
  std::shared_ptr<detail::NotifyState> state_;
};

}  // namespace vorn::async
