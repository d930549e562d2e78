#include "vorn/async/task.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include "cancellation.h"
#include "log.h"
#include "runtime_context.h"

namespace vorn::async {

std::string JoinError::message() const {
  switch (kind) {
    case Kind::kCancelled: return "task cancelled";
    case Kind::kFailed: return "task failed: " + what;
  }
  return "task failed";
}

namespace detail {

const oslog::Log& log() {
  static const oslog::Log handle("com.dorvex.vpn1", "async");
  return handle;
}

namespace {

// A multi-threaded context runs each task on a strand of its own, so that an abort (emitted
// on the task's executor) never races with the task; a single-threaded runtime needs none.
asio::any_io_executor task_executor(const asio::any_io_executor& ex) {
  asio::any_io_executor base = ex;
  if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) {
    base = s->get_inner_executor();
  } else if (const auto* s2 = ex.target<asio::strand<asio::any_io_executor>>()) {
    base = s2->get_inner_executor();
  }
  if (const RuntimeInfo* rc = RuntimeInfo::of(base); rc != nullptr && rc->single_threaded()) {
    return base;
  }
  if (const auto* io = base.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
  return asio::make_strand(base);
}

// The completion of a task's body. It is destroyed without being called when the runtime
// drops the task, which is how the joiners learn about it.
struct TaskDone {
  std::shared_ptr<TaskCore> core;

  TaskDone(std::shared_ptr<TaskCore> c) : core(std::move(c)) {}
  TaskDone(TaskDone&&) noexcept = default;
  TaskDone& operator=(TaskDone&&) noexcept = default;
  ~TaskDone() {
    if (core) core->finish_dropped();
  }

  void operator()(std::exception_ptr e) {
    std::shared_ptr<TaskCore> c = std::move(core);
    // The body catches what its task throws; an exception here means it never started.
    if (e) c->finish_exception(e);
  }
};

// Starts a task's body from a posted handler, so that spawn() never runs the body inline
// and an abort that comes before the first run cancels it outright.
struct TaskStart {
  std::shared_ptr<TaskCore> core;
  asio::awaitable<void> body;
  asio::any_io_executor executor;

  TaskStart(std::shared_ptr<TaskCore> c, asio::awaitable<void> b, asio::any_io_executor ex)
      : core(std::move(c)), body(std::move(b)), executor(std::move(ex)) {}
  TaskStart(TaskStart&&) noexcept = default;
  TaskStart& operator=(TaskStart&&) noexcept = default;
  ~TaskStart() {
    if (core) core->finish_dropped();
  }

  void operator()() {
    std::shared_ptr<TaskCore> c = std::move(core);
    if (c->abort_requested()) {
      c->finish_error(JoinError{JoinError::Kind::kCancelled, {}});
      return;
    }
    asio::co_spawn(executor, std::move(body),
                   asio::bind_cancellation_slot(c->cancellation_slot(), TaskDone(c)));
  }
};

std::string describe(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

void start_task(const asio::any_io_executor& ex, const std::shared_ptr<TaskCore>& core,
                asio::awaitable<void> body) {
  asio::any_io_executor task_ex = task_executor(ex);
  core->bind(task_ex);
  asio::post(task_ex, TaskStart(core, std::move(body), task_ex));
}

void TaskCore::bind(const asio::any_io_executor& ex) {
  std::lock_guard lock(mutex);
  executor_ = ex;
}

void TaskCore::abort() {
  abort_requested_.store(true, std::memory_order_release);
  asio::any_io_executor ex;
  {
    std::lock_guard lock(mutex);
    if (finished) return;
    ex = executor_;
  }
  if (ex) asio::post(ex, [self = shared_from_this()] { self->emit_abort(); });
}

// Runs on the task's executor, like the task itself and its completion.
void TaskCore::emit_abort() {
  if (is_finished()) return;
  signal_.emit(asio::cancellation_type::terminal);
}

void TaskCore::mark_finished_locked(WakeList& wakes) {
  finished = true;
  finished_flag_.store(true, std::memory_order_release);
  // A handle may outlive the runtime; it must not keep the runtime's strand.
  executor_ = asio::any_io_executor();
  wakes.add_all(joiners, 0);
}

void TaskCore::finish_error(JoinError e) {
  WakeList wakes;
  std::lock_guard lock(mutex);
  if (finished) return;
  store_error_locked(std::move(e));
  mark_finished_locked(wakes);
}

void TaskCore::finish_exception(std::exception_ptr e) {
  if (abort_requested() && is_cancellation(e)) {
    finish_error(JoinError{JoinError::Kind::kCancelled, {}});
    return;
  }
  std::string what = describe(e);
  log().write(oslog::Type::kError,
              name_.empty() ? "task failed: " + what : "task \"" + name_ + "\" failed: " + what);
  finish_error(JoinError{JoinError::Kind::kFailed, std::move(what)});
}

void TaskCore::finish_dropped() {
  if (is_finished()) return;
  finish_error(JoinError{JoinError::Kind::kCancelled, {}});
}

asio::awaitable<void> wait_finished(std::shared_ptr<TaskCore> core) {
  AsyncWaiter w;
  auto ready = [&core](Waiter&) { return core->finished; };
  co_await park(*core, core->joiners, w, ready);
  w.grant = 0;
}

void blocking_wait_finished(TaskCore& core) {
  if (core.is_finished()) return;
  SyncWaiter w;
  auto ready = [&core](Waiter&) { return core.finished; };
  park_blocking(core, core.joiners, w, ready);
  w.grant = 0;
}

}  // namespace detail
}  // namespace vorn::async
