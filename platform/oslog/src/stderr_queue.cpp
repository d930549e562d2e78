#include "stderr_queue.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

namespace vorn::oslog::detail {
namespace {

// A start's burst of lines fits many times over; a reader that stalls for longer loses lines,
// not memory.
constexpr std::size_t kQueueBytes = 256 * 1024;
constexpr std::chrono::milliseconds kStallLimit{1000};

class StderrQueue {
 public:
  void push(std::string line) {
    std::lock_guard lock(mutex_);
    if (!start_writer()) {
      ++dropped_;
      return;
    }
    if (dropped_ > 0) {
      std::string notice = dropped_notice();
      if (bytes_ + notice.size() + line.size() > kQueueBytes) {
        ++dropped_;
        return;
      }
      enqueue(std::move(notice));
      dropped_ = 0;
    } else if (bytes_ + line.size() > kQueueBytes) {
      ++dropped_;
      return;
    }
    enqueue(std::move(line));
  }

  void flush() {
    std::unique_lock lock(mutex_);
    if (!started_) return;
    // The count of the last lines lost goes out too, whatever the bound.
    if (dropped_ > 0) {
      enqueue(dropped_notice());
      dropped_ = 0;
    }
    for (;;) {
      const std::uint64_t seen = written_;
      const bool moved = done_.wait_for(lock, kStallLimit, [&] { return idle() || written_ != seen; });
      if (idle() || !moved) return;
    }
  }

 private:
  bool idle() const { return lines_.empty() && !writing_; }

  std::string dropped_notice() const {
    return "oslog <error> " + std::to_string(dropped_) + " log lines dropped: standard error took no more\n";
  }

  void enqueue(std::string line) {
    bytes_ += line.size();
    lines_.push_back(std::move(line));
    ready_.notify_one();
  }

  // Under mutex_. The writer lives as long as the process; an exit flushes what it holds.
  bool start_writer() {
    if (started_ || failed_) return started_;
    try {
      std::thread(&StderrQueue::run, this).detach();
    } catch (const std::system_error&) {
      failed_ = true;
      return false;
    }
    started_ = true;
    std::atexit(flush_stderr_queue);
    return true;
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ready_.wait(lock, [&] { return !lines_.empty(); });
      std::string line = std::move(lines_.front());
      lines_.pop_front();
      bytes_ -= line.size();
      writing_ = true;
      lock.unlock();
      write_line(line);
      lock.lock();
      writing_ = false;
      ++written_;
      done_.notify_all();
    }
  }

  static void write_line(std::string_view rest) {
    while (!rest.empty()) {
      const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
      if (n > 0) {
        rest.remove_prefix(static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EAGAIN) {
        // The caller's descriptor may be non-blocking: wait here, where nobody else does.
        pollfd p{STDERR_FILENO, POLLOUT, 0};
        (void)::poll(&p, 1, -1);
      } else if (n < 0 && errno != EINTR) {
        return;  // gone (its reader closed it, or it is no descriptor): the line is lost
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable done_;
  std::deque<std::string> lines_;
  std::size_t bytes_ = 0;
  std::uint64_t dropped_ = 0;
  std::uint64_t written_ = 0;
  bool writing_ = false;
  bool started_ = false;
  bool failed_ = false;
};

// Never destroyed: the writer may still be in a write when the process exits.
StderrQueue& queue() {
  static StderrQueue* q = new StderrQueue;
  return *q;
}

}  // namespace

void queue_stderr_line(std::string line) { queue().push(std::move(line)); }

void flush_stderr_queue() { queue().flush(); }

}  // namespace vorn::oslog::detail
