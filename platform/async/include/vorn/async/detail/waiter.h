// The one waiting mechanism under every primitive of the kit.
//
// A primitive keeps its state behind `Waitable::mutex` and its parked waiters in intrusive
// `WaiterList`s. A waiter lives in the frame of the coroutine (or on the stack of the thread)
// that waits, so parking allocates nothing but the type-erased handler.
//
// Rules every primitive follows:
// - A waiter is queued only under the owner's mutex, and it is "claimed" by whoever removes it
//   from its list under that mutex: a waker, its cancellation, or its runtime's shutdown.
//   Exactly one party claims it, and only that party completes it.
// - A waker records what it handed over in `Waiter::grant` before claiming, collects claimed
//   waiters in a `WakeList` and completes them after the mutex is released. Completion posts
//   the coroutine to its own executor; nothing resumes inline under a lock.
// - A grant that its waiter will not use (the coroutine was cancelled after the wake, or its
//   runtime was shut down before it ran) goes back through `Waitable::give_back`, so no permit,
//   lock or notification is lost.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <type_traits>
#include <utility>

namespace vorn::async::detail {

class Waitable;
class WaiterList;
class WakeList;
class WaitService;

class Waiter {
 public:
  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // What the waiter asks for (e.g. a number of permits), set before parking.
  std::uint64_t arg = 0;
  // What a waker handed over, set under the owner's mutex when it claims the waiter; a
  // non-zero grant that is never consumed goes back through Waitable::give_back.
  std::uint64_t grant = 0;

  // True while queued on a list of its owner; read and changed only under the owner's mutex.
  bool queued() const { return list_ != nullptr; }

  // Resumes the waiter; called by the party that claimed it, with no lock held.
  virtual void complete(std::error_code ec) = 0;

 protected:
  ~Waiter() = default;

 private:
  friend class WaiterList;
  friend class WakeList;
  Waiter* prev_ = nullptr;
  Waiter* next_ = nullptr;
  WaiterList* list_ = nullptr;
  Waiter* wake_next_ = nullptr;
};

// FIFO of parked waiters. Not thread-safe: guarded by the owner's mutex.
class WaiterList {
 public:
  WaiterList() = default;
  WaiterList(const WaiterList&) = delete;
  WaiterList& operator=(const WaiterList&) = delete;

  bool empty() const { return head_ == nullptr; }
  Waiter* front() const { return head_; }
  void push_back(Waiter& w);
  Waiter* pop_front();
  void remove(Waiter& w);

 private:
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
};

// Waiters claimed under a lock, completed when the list is destroyed. Declare it before the
// lock guard so that it is destroyed after the guard released the mutex.
class WakeList {
 public:
  WakeList() = default;
  WakeList(const WakeList&) = delete;
  WakeList& operator=(const WakeList&) = delete;
  ~WakeList() { complete_all(); }

  void add(Waiter* w);
  // Claims every waiter of `list` with the given grant.
  void add_all(WaiterList& list, std::uint64_t grant);
  void complete_all();

 private:
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
};

// Base of every primitive's shared state.
class Waitable {
 public:
  Waitable() = default;
  Waitable(const Waitable&) = delete;
  Waitable& operator=(const Waitable&) = delete;
  virtual ~Waitable() = default;

  std::mutex mutex;

  // Under `mutex`: a queued waiter left its list without a grant (cancelled, or its runtime
  // shut down); a primitive whose head waiter blocked the ones behind it lets them go here.
  virtual void on_waiter_removed(Waiter& w, WakeList& wakes);
  // No lock held: `w` holds a grant it will not use.
  virtual void give_back(Waiter& w);
};

// A non-owning reference to `bool(Waiter&)`: the condition a parking waiter re-checks under
// the owner's mutex. Returning true means "do not park" (the callable may already have done
// the operation).
class ReadyFn {
 public:
  template <class F>
    requires(!std::is_same_v<std::decay_t<F>, ReadyFn>)
  ReadyFn(F& f)  // NOLINT: implicit by design
      : obj_(&f), call_([](void* o, Waiter& w) { return (*static_cast<F*>(o))(w); }) {}
  bool operator()(Waiter& w) const { return call_(obj_, w); }

 private:
  void* obj_;
  bool (*call_)(void*, Waiter&);
};

// A waiter parked by a coroutine. Lives in the waiting coroutine's frame.
class AsyncWaiter final : public Waiter {
 public:
  AsyncWaiter() = default;
  ~AsyncWaiter();

  void complete(std::error_code ec) override;

  // The parked continuation, type-erased.
  class Handler {
   public:
    virtual ~Handler() = default;
    // Posts the continuation with `ec` to its executor; consumes the object.
    virtual void post(std::error_code ec) = 0;
  };

 private:
  friend class WaitService;
  friend struct ParkAccess;
  std::unique_ptr<Handler> handler_;
  asio::any_io_executor work_;  // keeps the runtime's work count while parked
  WaitService* service_ = nullptr;
  Waitable* owner_ = nullptr;
  WaiterList* home_ = nullptr;
  AsyncWaiter* svc_prev_ = nullptr;
  AsyncWaiter* svc_next_ = nullptr;
  bool registered_ = false;
};

// A waiter parked by a plain thread (blocking calls for threads outside any runtime).
class SyncWaiter final : public Waiter {
 public:
  void complete(std::error_code ec) override;
  // Blocks until completed; returns the completion's error.
  std::error_code wait();

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  std::error_code ec_;
};

// Parks the calling coroutine on `list` of `owner` unless `ready` holds under the owner's
// mutex. Returns when a waker claimed the waiter (its grant is in `w.grant`) or, if `ready`
// held, after one trip through the executor. Throws asio::system_error(operation_aborted)
// when the coroutine is cancelled before or while waiting; a grant that arrived together
// with the cancellation is given back first.
//
// Operations that consume something (a message, a permit of Notify, a task's outcome) do so
// only after park() returns, never on a path that skips it: Asio's `||` starts both sides at
// once, and a side that consumed synchronously would lose its value when the other side wins
// the race. After park() a losing side has already seen its cancellation.
asio::awaitable<void> park(Waitable& owner, WaiterList& list, AsyncWaiter& w, ReadyFn ready);

// As park(), but a cancellation while parked (or before it, seen before the waiter is queued)
// returns false instead of throwing: no exception on the path of a wait that is raced against
// a stop and wakes often. A wait started after the cancellation throws all the same: Asio
// checks before it runs any awaitable of a cancelled coroutine.
asio::awaitable<bool> park_or_cancelled(Waitable& owner, WaiterList& list, AsyncWaiter& w,
                                        ReadyFn ready);

// The same for a plain thread; never cancelled. Must not be called on a runtime thread.
void park_blocking(Waitable& owner, WaiterList& list, SyncWaiter& w, ReadyFn ready);

// Throws asio::system_error(operation_aborted).
[[noreturn]] void throw_cancelled();

}  // namespace vorn::async::detail
