#include "vorn/async/notify.h"

#include "vorn/async/detail/waiter.h"

namespace vorn::async {
namespace detail {

// Grants a woken waiter receives.
constexpr std::uint64_t kWokenByOne = 1;
constexpr std::uint64_t kWokenByAll = 2;

class NotifyState final : public Waitable {
 public:
  std::uint64_t generation = 0;  // bumped by every notify_waiters()
  bool permit = false;
  WaiterList waiters;

  void notify_one() {
    WakeList wakes;
    std::lock_guard lock(mutex);
    if (Waiter* w = waiters.pop_front()) {
      w->grant = kWokenByOne;
      wakes.add(w);
    } else {
      permit = true;
    }
  }

  // Under `mutex`: the condition a waiter registered at `generation` waits for. A permit it
  // takes is recorded as its grant, to be passed on if the waiter is cancelled.
  bool take_locked(std::uint64_t registered_at, Waiter& w) {
    if (generation != registered_at) return true;
    if (permit) {
      permit = false;
      w.grant = kWokenByOne;
      return true;
    }
    return false;
  }

  void give_back(Waiter& w) override {
    if (w.grant == kWokenByOne) notify_one();
  }
};

asio::awaitable<void> notified_wait(std::shared_ptr<NotifyState> s, std::uint64_t generation) {
  AsyncWaiter w;
  auto ready = [&s, generation](Waiter& x) { return s->take_locked(generation, x); };
  co_await park(*s, s->waiters, w, ready);
  w.grant = 0;
}

}  // namespace detail

Notify::Notify() : state_(std::make_shared<detail::NotifyState>()) {}
Notify::~Notify() = default;

void Notify::notify_one() { state_->notify_one(); }

void Notify::notify_waiters() {
  detail::WakeList wakes;
  std::lock_guard lock(state_->mutex);
  ++state_->generation;
  wakes.add_all(state_->waiters, detail::kWokenByAll);
}

Notify::Notified Notify::notified() const {
  std::lock_guard lock(state_->mutex);
  return Notified(state_, state_->generation);
}

asio::awaitable<void> Notify::Notified::wait() {
  return detail::notified_wait(state_, generation_);
}

asio::awaitable<void> Notify::wait() const { return notified().wait(); }

}  // namespace vorn::async
