/*
 * Implements EventLoop, a single-thread poll(2) reactor woken by an eventfd. Each pass checks the
 * stop flag, runs the batch of posted tasks, fires due timers, then polls the wake descriptor plus
 * all watched descriptors for at most the time to the next timer, capped at one second. Posted
 * tasks are the only state shared across threads and sit under mutex_; watches and timers are used
 * from the loop thread alone. Watches carry generation numbers so a callback that replaces or
 * drops another watch does not get the old callback called.
 */
#include "event_loop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <stdexcept>

namespace vorn::peers {

EventLoop::EventLoop() {
  // Non-blocking, so the drain loop in run() ends once the counter is read back to zero.
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) throw std::runtime_error("eventfd failed");
}

EventLoop::~EventLoop() {
  stop();
  ::close(wake_fd_);
}

void EventLoop::start() {
  std::lock_guard lock(mutex_);
  if (running_) return;
  running_ = true;
  stopping_ = false;
  thread_ = std::thread([this] { run(); });
}

void EventLoop::stop() {
  {
    std::lock_guard lock(mutex_);
    if (!running_) return;
    stopping_ = true;
  }
  std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  // running_ goes false only after the join, so a call() made meanwhile runs inline instead of
  // queuing a task no pass will run.
  running_ = false;
}

void EventLoop::post(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(fn));
  }
  std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

void EventLoop::call(const std::function<void()>& fn) {
  bool inline_call = false;
  {
    std::lock_guard lock(mutex_);
    // Queuing would never complete when no loop thread will run the task, and on the loop thread
    // itself waiting would block it forever.
    inline_call = !running_ || stopping_ || in_loop_thread();
  }
  if (inline_call) {
    fn();
    return;
  }
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  // The waiter's stack holds m, cv and done, which outlive the task because the caller blocks
  // until done is set.
  post([&] {
    fn();
    std::lock_guard lock(m);
    done = true;
    cv.notify_one();
  });
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return done; });
}

void EventLoop::watch(int fd, bool want_read, bool want_write,
                      std::function<void(short)> on_ready) {
  Watch& w = watches_[fd];
  w.read = want_read;
  w.write = want_write;
  // Every call takes a fresh generation, even for an fd already watched; e.g. fd 7 polled at
  // generation 3 then re-watched at 4 by another callback is skipped this pass.
  w.generation = next_generation_++;
  w.on_ready = std::move(on_ready);
}

void EventLoop::unwatch(int fd) { watches_.erase(fd); }

EventLoop::TimerId EventLoop::at(Clock::time_point when, std::function<void()> fn) {
  TimerId id = next_timer_++;
  // The id in the key keeps timers due at the same instant apart and fires them in creation order;
  // timer_index_ lets cancel find the key from the id.
  timers_.emplace(std::make_pair(when, id), std::move(fn));
  timer_index_.emplace(id, when);
  return id;
}

void EventLoop::cancel(TimerId id) {
  auto it = timer_index_.find(id);
  // Cancelling a timer that already fired or never existed does nothing.
  if (it == timer_index_.end()) return;
  timers_.erase(std::make_pair(it->second, id));
  timer_index_.erase(it);
}

int EventLoop::poll_timeout_ms() const {
  if (timers_.empty()) return 1000;
  auto delay = timers_.begin()->first.first - Clock::now();
  if (delay <= Clock::duration::zero()) return 0;
  // Round up so a timer is never polled for a moment before it is due.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(delay).count();
  // For example, a timer due in 1.2 ms gives a 2 ms timeout.
  return ms > 1000 ? 1000 : static_cast<int>(ms);
}

void EventLoop::run_posted() {
  std::vector<std::function<void()>> batch;
  {
    std::lock_guard lock(mutex_);
    // Swapping takes the whole batch so the lock is not held while tasks run; tasks posted by them
    // wait for the next pass.
    batch.swap(posted_);
  }
  for (auto& fn : batch) fn();
}

void EventLoop::run_due_timers() {
  auto now = Clock::now();
  while (!timers_.empty() && timers_.begin()->first.first <= now) {
    // The node is removed before its callback runs, so the callback may cancel or add timers
    // freely; now is read once, so a timer added in the pass runs in it only if due by that
    // reading.
    auto node = timers_.extract(timers_.begin());
    timer_index_.erase(node.key().second);
    node.mapped()();
  }
}

void EventLoop::run() {
  std::vector<pollfd> fds;
  std::vector<std::uint64_t> generations;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
    }
    run_posted();
    run_due_timers();

    fds.clear();
    generations.clear();
    fds.push_back({wake_fd_, POLLIN, 0});
    // Generation 0 stands for the wake descriptor and keeps generations index-aligned with fds.
    generations.push_back(0);
    for (auto& [fd, w] : watches_) {
      short events = (w.read ? POLLIN : 0) | (w.write ? POLLOUT : 0);
      fds.push_back({fd, events, 0});
      generations.push_back(w.generation);
    }
    int n = ::poll(fds.data(), fds.size(), poll_timeout_ms());
    if (n < 0 && errno != EINTR) {
      std::perror("poll");
      break;
    }
    // Timeouts and EINTR just start the next pass, which rechecks stop, tasks and timers.
    if (n <= 0) continue;
    if (fds[0].revents) {
      std::uint64_t count;
      while (::read(wake_fd_, &count, sizeof count) > 0) {
      }
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      // A callback may have dropped or replaced this watch; only the one polled is called.
      auto it = watches_.find(fds[i].fd);
      if (it == watches_.end() || it->second.generation != generations[i]) continue;
      auto callback = it->second.on_ready;  // the callback may unwatch itself
      callback(fds[i].revents);
    }
  }
  // Tasks posted while stopping may own resources; run nothing more, just release them.
  std::vector<std::function<void()>> left;
  {
    std::lock_guard lock(mutex_);
    // left is destroyed at the end of scope, freeing the tasks without running them.
    left.swap(posted_);
  }
}

}  // namespace vorn::peers
