// A small single-threaded reactor: poll(2) over watched descriptors, timers and posted tasks.
// Each test server owns one and runs it on a thread of its own; everything a server does
// happens on that thread, so its state needs no locks except what other threads read.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace vorn::peers {

class EventLoop {
 public:
  using Clock = std::chrono::steady_clock;
  using TimerId = std::uint64_t;

  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Runs on a new thread until stop(). Tasks posted before start() run first.
  void start();
  // Ends the loop and joins its thread; the watched descriptors are left to their owners.
  // Safe to call twice and from any thread but the loop's own.
  void stop();
  bool in_loop_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

  // Thread-safe: queues fn to run on the loop thread.
  void post(std::function<void()> fn);
  // Runs fn on the loop thread and waits for it; runs it inline on the loop thread itself
  // or when the loop is not running.
  void call(const std::function<void()>& fn);

  // Loop thread only. The callback gets poll's revents.
  void watch(int fd, bool want_read, bool want_write, std::function<void(short)> on_ready);
  void unwatch(int fd);

  TimerId at(Clock::time_point when, std::function<void()> fn);
  TimerId after(Clock::duration delay, std::function<void()> fn) {
    return at(Clock::now() + delay, std::move(fn));
  }
  void cancel(TimerId id);

 private:
  struct Watch {
    bool read = false;
    bool write = false;
    std::uint64_t generation = 0;
    std::function<void(short)> on_ready;
  };

  void run();
  void run_posted();
  void run_due_timers();
  int poll_timeout_ms() const;

  int wake_fd_ = -1;
  std::thread thread_;
  bool running_ = false;  // guarded by mutex_
  bool stopping_ = false;  // guarded by mutex_

  std::mutex mutex_;
  std::vector<std::function<void()>> posted_;

  std::map<int, Watch> watches_;
  std::uint64_t next_generation_ = 1;
  std::map<std::pair<Clock::time_point, TimerId>, std::function<void()>> timers_;
  std::map<TimerId, Clock::time_point> timer_index_;
  TimerId next_timer_ = 1;
};

}  // namespace vorn::peers
