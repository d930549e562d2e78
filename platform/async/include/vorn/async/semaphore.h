// A fair counting semaphore: waiters are served strictly in arrival order, and a waiter that
// needs more permits than are free holds back the ones behind it. Async mutex and read-write
// lock are built on it.
//
//   Semaphore sem(4);
//   Semaphore::Permit p = co_await sem.acquire();   // released when `p` is destroyed
//
// A cancelled acquire leaves no trace: permits granted to it at the same moment go to the next
// waiter. Non-copyable; permits keep the semaphore's state alive.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>

namespace vorn::async {

namespace detail {
class SemaphoreState;
}

class Semaphore {
 public:
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept;
    Permit& operator=(Permit&& other) noexcept;
    ~Permit() { release(); }

    std::size_t count() const { return count_; }
    explicit operator bool() const { return count_ != 0; }
    // Returns the permits now (also done by the destructor).
    void release();

   private:
    friend class Semaphore;
    Permit(std::shared_ptr<detail::SemaphoreState> state, std::size_t count)
        : state_(std::move(state)), count_(count) {}
    std::shared_ptr<detail::SemaphoreState> state_;
    std::size_t count_ = 0;
  };

  explicit Semaphore(std::size_t permits);
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Waits for `n` permits (FIFO); throws operation_aborted when the task is cancelled.
  asio::awaitable<Permit> acquire(std::size_t n = 1) const;
  // Takes `n` permits if they are free and nobody waits.
  std::optional<Permit> try_acquire(std::size_t n = 1) const;
  // For a thread outside any runtime.
  Permit blocking_acquire(std::size_t n = 1) const;

  // Adds permits (wakes waiters in order).
  void release(std::size_t n) const;
  std::size_t available() const;

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

}  // namespace vorn::async
