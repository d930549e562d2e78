#include "ipc/turn_queue.h"

#include <algorithm>
#include <vector>

#include "vorn/async/task.h"

namespace vorn::api {

TurnQueue::Turn& TurnQueue::Turn::operator=(Turn&& other) noexcept {
  if (this != &other) {
    give_back();
    queue_ = std::move(other.queue_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void TurnQueue::Turn::give_back() {
  if (queue_ && id_ != 0) queue_->give_back(id_);
  queue_.reset();
  id_ = 0;
}

std::shared_ptr<TurnQueue> TurnQueue::create(std::size_t turns, std::chrono::milliseconds stall,
                                             asio::any_io_executor ex) {
  return std::shared_ptr<TurnQueue>(new TurnQueue(std::max<std::size_t>(turns, 1), stall, std::move(ex)));
}

std::uint64_t TurnQueue::hold_locked(std::shared_ptr<ReadProgress> reader) {
  --free_;
  const std::uint64_t id = next_id_++;
  const std::uint64_t taken = reader->taken();
  holders_.emplace(id, Holder{std::move(reader), taken, async::Clock::now()});
  return id;
}

void TurnQueue::grant_locked() {
  // Each connection is asked once, however many of its requests wait.
  std::vector<std::pair<const ReadProgress*, bool>> known;
  auto reads = [&](const std::shared_ptr<ReadProgress>& reader) {
    for (const auto& [r, yes] : known) {
      if (r == reader.get()) return yes;
    }
    bool yes = std::any_of(holders_.begin(), holders_.end(),
                           [&](const auto& h) { return h.second.reader == reader && h.second.taking; });
    yes = yes || reader->reads();
    known.emplace_back(reader.get(), yes);
    return yes;
  };
  while (free_ > 0 && !waiting_.empty()) {
    // The first request of a connection that has shown that it reads; without one, the first
    // of all.
    auto next = std::find_if(waiting_.begin(), waiting_.end(), [&](const auto& w) { return reads(w->reader); });
    if (next == waiting_.end()) next = waiting_.begin();
    std::shared_ptr<Waiter> waiter = std::move(*next);
    waiting_.erase(next);
    waiter->granted = hold_locked(waiter->reader);
    waiter->granted_notify.notify_one();
  }
}

void TurnQueue::give_back(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  holders_.erase(id);
  ++free_;
  grant_locked();
}

void TurnQueue::leave(const std::shared_ptr<Waiter>& waiter) {
  std::lock_guard lock(mutex_);
  if (waiter->granted != 0) {  // granted as the waiter was cancelled: the next one has it
    holders_.erase(waiter->granted);
    ++free_;
    grant_locked();
    return;
  }
  waiting_.remove(waiter);
}

std::optional<TurnQueue::Turn> TurnQueue::try_take(const std::shared_ptr<ReadProgress>& reader) {
  std::lock_guard lock(mutex_);
  if (free_ == 0 || !waiting_.empty()) return std::nullopt;
  return Turn(shared_from_this(), hold_locked(reader));
}

asio::awaitable<TurnQueue::Turn> TurnQueue::take(std::shared_ptr<ReadProgress> reader) {
  if (auto turn = try_take(reader)) co_return std::move(*turn);
  auto waiter = std::make_shared<Waiter>();
  waiter->reader = std::move(reader);
  {
    std::lock_guard lock(mutex_);
    waiting_.push_back(waiter);
    grant_locked();
    if (!watching_ && waiter->granted == 0) {
      watching_ = true;
      async::spawn(ex_, watch_stalls(), "turn stall check");
    }
  }
  // Gives the place or the turn back unless the turn is handed over below.
  struct Leave {
    TurnQueue& queue;
    std::shared_ptr<Waiter>& waiter;
    ~Leave() {
      if (waiter) queue.leave(waiter);
    }
  } leave{*this, waiter};
  for (;;) {
    std::uint64_t granted = 0;
    {
      std::lock_guard lock(mutex_);
      granted = waiter->granted;
    }
    if (granted != 0) {
      waiter.reset();
      co_return Turn(shared_from_this(), granted);
    }
    co_await waiter->granted_notify.wait();
  }
}

asio::awaitable<void> TurnQueue::watch_stalls() {
  auto self = shared_from_this();
  for (;;) {
    co_await async::sleep(std::max(stall_ / 4, std::chrono::milliseconds(1)));
    std::vector<std::shared_ptr<ReadProgress>> stalled;
    {
      std::lock_guard lock(mutex_);
      if (waiting_.empty()) {
        watching_ = false;
        co_return;
      }
      const auto now = async::Clock::now();
      for (auto& [id, holder] : holders_) {
        const std::uint64_t taken = holder.reader->taken();
        // A UI that waits only behind its own answers is slow for itself alone (a busy main
        // thread while many pictures load); it loses its connection only to let others on.
        const bool others_wait = std::any_of(waiting_.begin(), waiting_.end(),
                                             [&](const auto& w) { return w->reader != holder.reader; });
        holder.taking = taken != holder.taken;
        if (holder.taking || !holder.reader->writing() || !others_wait) {
          holder.taken = taken;
          holder.progress = now;
        } else if (now - holder.progress >= stall_) {
          holder.progress = now;  // cut once; the turn comes back once its connection has ended
          stalled.push_back(holder.reader);
        }
      }
    }
    for (auto& reader : stalled) reader->cut();
  }
}

}  // namespace vorn::api
