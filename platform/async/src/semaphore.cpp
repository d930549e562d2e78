/*
 * Implements a counting semaphore whose state is shared by the Semaphore and every Permit. A
 * request is served at once only when no one is queued and enough permits are free. Otherwise it
 * parks in FIFO order with `arg` holding the count it wants, and each release hands permits out
 * from the head of the queue. The waiter's grant is zeroed once a Permit owns the count, and a
 * cancelled waiter's grant returns through give_back.
 */
#include "vorn/async/semaphore.h"

#include "vorn/async/detail/waiter.h"

namespace vorn::async {
namespace detail {

class SemaphoreState final : public Waitable {
 public:
  explicit SemaphoreState(std::size_t permits) : available(permits) {}

  std::size_t available;
  WaiterList waiters;  // arg: permits wanted

  bool try_take_locked(std::size_t n) {
    // A non-empty queue turns down even a small request, so waiters are served in order. For
    // example, with 3 available and a waiter queued for 5, a request for 1 fails.
    if (!waiters.empty() || available < n) return false;
    available -= n;
    return true;
  }

  void grant_locked(WakeList& wakes) {
    // Stops at the first waiter that cannot be satisfied instead of skipping past it, which keeps
    // FIFO order.
    while (Waiter* w = waiters.front()) {
      if (available < w->arg) break;
      available -= w->arg;
      waiters.pop_front();
      w->grant = w->arg;
      wakes.add(w);
    }
  }

  void release(std::size_t n) {
    if (n == 0) return;
    WakeList wakes;
    std::lock_guard lock(mutex);
    available += n;
    grant_locked(wakes);
  }

  // Removing a cancelled waiter may unblock the ones queued behind it, so the queue is granted
  // again.
  void on_waiter_removed(Waiter&, WakeList& wakes) override { grant_locked(wakes); }
  void give_back(Waiter& w) override { release(w.grant); }
};

namespace {

asio::awaitable<Semaphore::Permit> acquire_impl(std::shared_ptr<SemaphoreState> s, std::size_t n,
                                                Semaphore::Permit (*make)(std::shared_ptr<SemaphoreState>, std::size_t)) {
  // The fast path takes the permits under the lock without parking. `ready` records the taken
  // count as the grant, so a cancellation after the take still returns them.
  bool taken;
  {
    std::lock_guard lock(s->mutex);
    taken = s->try_take_locked(n);
  }
  if (!taken) {
    AsyncWaiter w;
    w.arg = n;
    auto ready = [&s, n](Waiter& x) {
      if (!s->try_take_locked(n)) return false;
      x.grant = n;
      return true;
    };
    co_await park(*s, s->waiters, w, ready);
    w.grant = 0;  // now owned by the permit
  }
  co_return make(std::move(s), n);
}

}  // namespace
}  // namespace detail

Semaphore::Permit::Permit(Permit&& other) noexcept
    : state_(std::move(other.state_)), count_(std::exchange(other.count_, 0)) {}

// Self-assignment is skipped, because release() would otherwise give back this permit's own count
// before moving it onto itself.
Semaphore::Permit& Semaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

// Clearing count and state makes release() idempotent, so a moved-from or already released permit
// gives nothing back.
void Semaphore::Permit::release() {
  if (count_ != 0 && state_) state_->release(count_);
  count_ = 0;
  state_.reset();
}

Semaphore::Semaphore(std::size_t permits)
    : state_(std::make_shared<detail::SemaphoreState>(permits)) {}
Semaphore::~Semaphore() = default;

asio::awaitable<Semaphore::Permit> Semaphore::acquire(std::size_t n) const {
  return detail::acquire_impl(state_, n, [](std::shared_ptr<detail::SemaphoreState> s, std::size_t k) {
    return Permit(std::move(s), k);
  });
}

std::optional<Semaphore::Permit> Semaphore::try_acquire(std::size_t n) const {
  std::lock_guard lock(state_->mutex);
  if (!state_->try_take_locked(n)) return std::nullopt;
  return Permit(state_, n);
}

Semaphore::Permit Semaphore::blocking_acquire(std::size_t n) const {
  bool taken;
  {
    std::lock_guard lock(state_->mutex);
    taken = state_->try_take_locked(n);
  }
  if (!taken) {
    // Blocks the calling thread on a condition variable instead of suspending a coroutine.
    detail::SyncWaiter w;
    w.arg = n;
    auto ready = [this, n](detail::Waiter& x) {
      if (!state_->try_take_locked(n)) return false;
      x.grant = n;
      return true;
    };
    detail::park_blocking(*state_, state_->waiters, w, ready);
    w.grant = 0;
  }
  return Permit(state_, n);
}

void Semaphore::release(std::size_t n) const { state_->release(n); }

std::size_t Semaphore::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->available;
}

}  // namespace vorn::async
