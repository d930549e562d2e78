#include "registration_thread.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace brimlet::detail {

namespace {

// One job at a time: the callers take turns, each waiting for its own.
class RegistrationThread {
 public:
  RegistrationThread() { std::thread([this] { serve(); }).detach(); }

  void run(void (*fn)(void*), void* arg) {
    std::lock_guard turn(turn_);
    std::unique_lock lock(mutex_);
    fn_ = fn;
    arg_ = arg;
    done_ = false;
    wake_.notify_one();
    finished_.wait(lock, [this] { return done_; });
  }

 private:
  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return fn_ != nullptr; });
      fn_(arg_);
      fn_ = nullptr;
      done_ = true;
      finished_.notify_one();
    }
  }

  std::mutex turn_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  void (*fn_)(void*) = nullptr;
  void* arg_ = nullptr;
  bool done_ = false;
};

// The highest descriptor registered on one context; it lives and dies with the context, and
// so with its reactor's pool.
class Watermark : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit Watermark(asio::execution_context& context) : service(context) {}

  bool raise(int fd) {
    std::lock_guard lock(mutex_);
    if (fd <= highest_) return false;
    highest_ = fd;
    return true;
  }

 private:
  void shutdown() override {}

  std::mutex mutex_;
  int highest_ = -1;
};

}  // namespace

void run_on_registration_thread(void (*fn)(void*), void* arg) {
  // Never destroyed: its thread serves until the process ends, also for sockets that static
  // destructors or late threads still register.
  static RegistrationThread* const thread = new RegistrationThread;
  thread->run(fn, arg);
}

}  // namespace brimlet::detail

namespace brimlet {

bool registers_apart(asio::execution_context& context, int fd) {
  return asio::use_service<detail::Watermark>(context).raise(fd);
}

}  // namespace brimlet
