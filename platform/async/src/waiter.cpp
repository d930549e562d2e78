#include "vorn/async/detail/waiter.h"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cassert>

#include "wait_service.h"

namespace vorn::async::detail {

void WaiterList::push_back(Waiter& w) {
  assert(w.list_ == nullptr);
  w.list_ = this;
  w.prev_ = tail_;
  w.next_ = nullptr;
  if (tail_ != nullptr) {
    tail_->next_ = &w;
  } else {
    head_ = &w;
  }
  tail_ = &w;
}

Waiter* WaiterList::pop_front() {
  Waiter* w = head_;
  if (w != nullptr) remove(*w);
  return w;
}

void WaiterList::remove(Waiter& w) {
  assert(w.list_ == this);
  if (w.prev_ != nullptr) {
    w.prev_->next_ = w.next_;
  } else {
    head_ = w.next_;
  }
  if (w.next_ != nullptr) {
    w.next_->prev_ = w.prev_;
  } else {
    tail_ = w.prev_;
  }
  w.prev_ = w.next_ = nullptr;
  w.list_ = nullptr;
}

void WakeList::add(Waiter* w) {
  w->wake_next_ = nullptr;
  if (tail_ != nullptr) {
    tail_->wake_next_ = w;
  } else {
    head_ = w;
  }
  tail_ = w;
}

void WakeList::add_all(WaiterList& list, std::uint64_t grant) {
  while (Waiter* w = list.pop_front()) {
    w->grant = grant;
    add(w);
  }
}

void WakeList::complete_all() {
  while (Waiter* w = head_) {
    head_ = w->wake_next_;
    if (head_ == nullptr) tail_ = nullptr;
    w->wake_next_ = nullptr;
    w->complete({});
  }
}

void Waitable::on_waiter_removed(Waiter&, WakeList&) {}
void Waitable::give_back(Waiter&) {}

[[noreturn]] void throw_cancelled() {
  throw asio::system_error(asio::error::operation_aborted);
}

// ---- coroutine waiters -------------------------------------------------------------------

namespace {

template <class H>
class HandlerImpl final : public AsyncWaiter::Handler {
 public:
  explicit HandlerImpl(H h) : h_(std::move(h)) {}
  void post(std::error_code ec) override {
    auto ex = asio::get_associated_executor(h_);
    asio::post(ex, [h = std::move(h_), ec]() mutable { std::move(h)(ec); });
  }

 private:
  H h_;
};

}  // namespace

struct ParkAccess {
  struct CancelHandler {
    AsyncWaiter* w;
    void operator()(asio::cancellation_type_t type) const {
      constexpr auto kHonoured = asio::cancellation_type::terminal |
                                 asio::cancellation_type::partial | asio::cancellation_type::total;
      if ((type & kHonoured) != asio::cancellation_type::none) cancel(*w);
    }
  };

  static void cancel(AsyncWaiter& w) {
    bool claimed = false;
    {
      WakeList wakes;
      std::lock_guard lock(w.owner_->mutex);
      if (w.queued()) {
        w.home_->remove(w);
        w.owner_->on_waiter_removed(w, wakes);
        claimed = true;
      }
    }
    if (claimed) w.complete(asio::error::operation_aborted);
  }

  static bool ready_now(Waitable& owner, AsyncWaiter& w, ReadyFn ready) {
    w.owner_ = &owner;  // for giving back a grant that `ready` makes
    std::lock_guard lock(owner.mutex);
    return ready(w);
  }

  // Parks `w`; the condition is checked again under the lock after the registration.
  static void start(Waitable& owner, WaiterList& list, AsyncWaiter& w, ReadyFn ready,
                    std::unique_ptr<AsyncWaiter::Handler> handler, const asio::any_io_executor& ex,
                    asio::cancellation_slot slot) {
    w.handler_ = std::move(handler);
    w.owner_ = &owner;
    w.home_ = &list;
    w.service_ = &asio::use_service<WaitService>(asio::query(ex, asio::execution::context));
    w.work_ = asio::prefer(ex, asio::execution::outstanding_work.tracked);
    w.service_->add(w);
    if (slot.is_connected()) slot.template emplace<CancelHandler>(CancelHandler{&w});
    bool ready_now;
    {
      std::lock_guard lock(owner.mutex);
      ready_now = ready(w);
      if (!ready_now) list.push_back(w);
    }
    if (ready_now) {
      if (slot.is_connected()) slot.clear();
      w.complete({});
    }
  }

  static void destroy(AsyncWaiter& w) {
    std::unique_ptr<AsyncWaiter::Handler> h = std::move(w.handler_);
    asio::any_io_executor work = std::move(w.work_);
    h.reset();  // destroys the parked coroutine, and with its frame `w` itself
  }

  static AsyncWaiter*& svc_next(AsyncWaiter& w) { return w.svc_next_; }
};

namespace {

struct Initiation {
  Waitable* owner;
  WaiterList* list;
  AsyncWaiter* w;
  ReadyFn ready;

  template <class H>
  void operator()(H&& handler) const {
    auto ex = asio::get_associated_executor(handler);
    if (ParkAccess::ready_now(*owner, *w, ready)) {
      // Nothing to wait for: resume through the executor all the same, so that the caller
      // looks at its cancellation state before it consumes anything (see park()).
      asio::post(ex, [h = std::forward<H>(handler)]() mutable { std::move(h)(std::error_code()); });
      return;
    }
    auto slot = asio::get_associated_cancellation_slot(handler);
    ParkAccess::start(*owner, *list, *w, ready,
                      std::make_unique<HandlerImpl<std::decay_t<H>>>(std::forward<H>(handler)), ex,
                      slot);
  }
};

}  // namespace

asio::awaitable<bool> park_or_cancelled(Waitable& owner, WaiterList& list, AsyncWaiter& w,
                                        ReadyFn ready) {
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) co_return false;
  // The error of a cancelled wait comes back as a value (as_tuple), never as an exception.
  (void)co_await asio::async_initiate<
      const asio::experimental::as_tuple_t<asio::use_awaitable_t<>>&, void(std::error_code)>(
      Initiation{&owner, &list, &w, ready}, asio::experimental::as_tuple(asio::use_awaitable));
  // Woken; a cancellation that raced with the wake still wins, and the grant goes back.
  if (cs.cancelled() != asio::cancellation_type::none) {
    if (w.grant != 0) {
      owner.give_back(w);
      w.grant = 0;
    }
    co_return false;
  }
  co_return true;
}

asio::awaitable<void> park(Waitable& owner, WaiterList& list, AsyncWaiter& w, ReadyFn ready) {
  const bool woken = co_await park_or_cancelled(owner, list, w, ready);
  if (!woken) throw_cancelled();
  co_return;
}

AsyncWaiter::~AsyncWaiter() {
  // A frame dies only after its waiter was claimed (the claim happens before the resume or the
  // destruction of the handler), so the links need no lock here.
  assert(!queued());
  if (grant != 0 && owner_ != nullptr) owner_->give_back(*this);
}

void AsyncWaiter::complete(std::error_code ec) {
  std::unique_ptr<Handler> h = std::move(handler_);
  asio::any_io_executor work = std::move(work_);
  WaitService* svc = service_;
  svc->begin_complete(*this);
  h->post(ec);  // from here on the coroutine may run, and `*this` may be gone
  h.reset();
  work = asio::any_io_executor();
  svc->end_complete();
}

// ---- the per-context registry ------------------------------------------------------------

asio::execution_context::id WaitService::id;

WaitService::WaitService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

WaitService::~WaitService() = default;

void WaitService::add(AsyncWaiter& w) {
  std::lock_guard lock(mutex_);
  w.svc_prev_ = nullptr;
  w.svc_next_ = head_;
  if (head_ != nullptr) head_->svc_prev_ = &w;
  head_ = &w;
  w.registered_ = true;
}

void WaitService::unlink_locked(AsyncWaiter& w) {
  if (!w.registered_) return;
  if (w.svc_prev_ != nullptr) {
    w.svc_prev_->svc_next_ = w.svc_next_;
  } else {
    head_ = w.svc_next_;
  }
  if (w.svc_next_ != nullptr) w.svc_next_->svc_prev_ = w.svc_prev_;
  w.svc_prev_ = w.svc_next_ = nullptr;
  w.registered_ = false;
}

void WaitService::begin_complete(AsyncWaiter& w) {
  std::lock_guard lock(mutex_);
  unlink_locked(w);
  ++inflight_;
  if (shutting_down_) changed_.notify_all();
}

void WaitService::end_complete() {
  std::lock_guard lock(mutex_);
  --inflight_;
  if (shutting_down_) changed_.notify_all();
}

// Runs while the context is being destroyed and no thread runs it. Every coroutine still
// parked on a primitive is claimed and destroyed here, so that none outlives its runtime and
// no foreign thread posts into a dead context later. Waiters that another thread claimed a
// moment ago are waited for: their post lands in queues the context destroys afterwards.
void WaitService::shutdown() {
  std::unique_lock lock(mutex_);
  shutting_down_ = true;
  for (;;) {
    AsyncWaiter* w = head_;
    if (w == nullptr) break;
    bool claimed = false;
    {
      WakeList wakes;
      {
        std::lock_guard owner_lock(w->owner_->mutex);
        if (w->queued()) {
          w->home_->remove(*w);
          w->owner_->on_waiter_removed(*w, wakes);
          claimed = true;
        }
      }
      if (claimed) {
        unlink_locked(*w);
        lock.unlock();
        wakes.complete_all();
        ParkAccess::destroy(*w);
        lock.lock();
        continue;
      }
    }
    // Claimed by a waker that has not completed it yet.
    changed_.wait(lock, [&] { return head_ != w; });
  }
  changed_.wait(lock, [&] { return inflight_ == 0; });
}

// ---- thread waiters ----------------------------------------------------------------------

void SyncWaiter::complete(std::error_code ec) {
  std::lock_guard lock(m_);
  ec_ = ec;
  done_ = true;
  cv_.notify_one();
}

std::error_code SyncWaiter::wait() {
  std::unique_lock lock(m_);
  cv_.wait(lock, [&] { return done_; });
  return ec_;
}

void park_blocking(Waitable& owner, WaiterList& list, SyncWaiter& w, ReadyFn ready) {
  {
    std::lock_guard lock(owner.mutex);
    if (ready(w)) return;
    list.push_back(w);
  }
  w.wait();
}

}  // namespace vorn::async::detail
