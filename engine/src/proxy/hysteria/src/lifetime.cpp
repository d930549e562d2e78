/*
 * Keeps the lifetime's bookkeeping under one mutex. Spawn and track record tasks and connections,
 * pruning finished ones each time. Stop sets the stopping flag, takes both lists, closes the
 * connections still open, then aborts and joins the tasks.
 */
#include "lifetime.h"

#include <algorithm>
#include <string_view>

#include "vorn/async/time.h"

namespace brimlet::hysteria {

vorn::async::AbortHandle Lifetime::spawn(asio::awaitable<void> task, std::string name) {
  vorn::async::JoinHandle<void> handle = vorn::async::spawn(ex_, std::move(task), std::move(name));
  vorn::async::AbortHandle abort = handle.abort_handle();
  std::lock_guard lock(mutex_);
  // A spawn during or after stop is aborted at once, because stop has already taken the task list
  // and would never see this task.
  if (stopping_) {
    abort.abort();
    return abort;
  }
  // Pruning finished tasks here keeps the list from growing over many short tasks.
  std::erase_if(tasks_, [](const vorn::async::JoinHandle<void>& t) { return t.is_finished(); });
  tasks_.push_back(std::move(handle));
  return abort;
}

void Lifetime::track(const ferrule::Connection& conn) {
  std::lock_guard lock(mutex_);
  // A connection with a close reason has already ended, so stop would skip it anyway.
  std::erase_if(connections_, [](const ferrule::Connection& c) { return c.close_reason().has_value(); });
  connections_.push_back(conn);
}

bool Lifetime::stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

asio::awaitable<void> Lifetime::stop() {
  std::vector<vorn::async::JoinHandle<void>> tasks;
  std::vector<ferrule::Connection> connections;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    tasks = std::move(tasks_);
    connections = std::move(connections_);
  }
  static constexpr std::string_view kReason = "shutdown";
  const std::span<const std::uint8_t> reason(reinterpret_cast<const std::uint8_t*>(kReason.data()),
                                             kReason.size());
  for (const ferrule::Connection& c : connections) {
    if (!c.close_reason()) c.close(ferrule::VarInt::from_u32(0), reason);
  }
  // Every task is aborted before any join, so no join waits on a task that is still running
  // normally.
  for (auto& t : tasks) t.abort();
  for (auto& t : tasks) (void)co_await t.join();
  // The connections' drivers send their close on their next turn.
  for (int i = 0; i < 8; ++i) co_await vorn::async::yield_now();
}

}  // namespace brimlet::hysteria
