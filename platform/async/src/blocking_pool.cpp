/*
 * Runs blocking jobs on a thread pool that grows on demand up to max_threads and shrinks when a
 * worker waits past keep_alive. submit() queues a job and either wakes an idle worker or starts a
 * thread; workers pop jobs under the shared mutex and run them unlocked. A timed-out worker parks
 * its own std::thread in `exited` for the next submit() or join() to join. close() discards queued
 * jobs and wakes every worker; join() then takes and joins all threads.
 */
#include "vorn/async/blocking_pool.h"

#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "runtime_context.h"

namespace vorn::async {

struct BlockingPool::Impl {
  Settings settings;
  mutable std::mutex mutex;
  std::condition_variable work;
  std::deque<std::unique_ptr<detail::BlockingJob>> queue;
  std::list<std::thread> threads;
  std::vector<std::thread> exited;  // threads that left for lack of work, joined later
  std::size_t idle = 0;
  bool closed = false;

  void worker(std::list<std::thread>::iterator self);
  void reap_locked(std::vector<std::thread>& out) { out.swap(exited); }
};

void BlockingPool::Impl::worker(std::list<std::thread>::iterator self) {
  std::unique_lock lock(mutex);
  for (;;) {
    ++idle;
    // `idle` counts waiting workers so submit() can tell whether a wakeup is enough; the wait
    // returns false only if keep_alive passed with nothing queued and no close.
    bool has_work = work.wait_for(lock, settings.keep_alive, [&] { return closed || !queue.empty(); });
    --idle;
    if (queue.empty()) {
      if (closed) return;  // join() owns every thread in `threads`
      if (!has_work) {
        // A thread cannot join itself, so it hands its std::thread over; erasing by iterator works
        // because std::list keeps other elements' iterators valid.
        exited.push_back(std::move(*self));
        threads.erase(self);
        return;
      }
      continue;
    }
    std::unique_ptr<detail::BlockingJob> job = std::move(queue.front());
    queue.pop_front();
    lock.unlock();
    // Runs and destroys the job unlocked so other workers and submitters are not held up.
    job->run();
    job.reset();
    lock.lock();
  }
}

BlockingPool::BlockingPool(Settings settings) : impl_(std::make_unique<Impl>()) {
  impl_->settings = settings;
  // A max of zero becomes one, so submit() can always start a worker.
  if (impl_->settings.max_threads == 0) impl_->settings.max_threads = 1;
}

BlockingPool::~BlockingPool() {
  close();
  join();
}

void BlockingPool::submit(std::unique_ptr<detail::BlockingJob> job) {
  std::vector<std::thread> reaped;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->closed) {
      // Dropped below, outside the lock: the job reports itself cancelled.
    } else {
      impl_->queue.push_back(std::move(job));
      // Example: with one idle worker and a queue of one after the push, a notify suffices; with
      // none idle and two threads under a max of four, a third starts.
      if (impl_->idle >= impl_->queue.size()) {
        impl_->work.notify_one();
      } else if (impl_->threads.size() < impl_->settings.max_threads) {
        // The slot exists before the thread starts, so the thread gets an iterator to its own
        // element for removing itself later.
        impl_->threads.emplace_back();
        auto it = std::prev(impl_->threads.end());
        *it = std::thread([impl = impl_.get(), it] { impl->worker(it); });
      } else {
        impl_->work.notify_one();
      }
    }
    impl_->reap_locked(reaped);
  }
  // Joined outside the lock so waiting on a finishing thread blocks no one else.
  for (auto& t : reaped) t.join();
  job.reset();
}

void BlockingPool::close() {
  std::deque<std::unique_ptr<detail::BlockingJob>> dropped;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->closed = true;
    // Swapped-out jobs are destroyed when `dropped` goes out of scope, after the lock is released.
    dropped.swap(impl_->queue);
    impl_->work.notify_all();
  }
}

void BlockingPool::join() {
  close();
  std::list<std::thread> threads;
  std::vector<std::thread> reaped;
  {
    std::lock_guard lock(impl_->mutex);
    threads.swap(impl_->threads);
    impl_->reap_locked(reaped);
  }
  for (auto& t : threads) t.join();
  for (auto& t : reaped) t.join();
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->threads.size();
}

namespace detail {

BlockingPool& blocking_pool_of(const asio::any_io_executor& ex) {
  const RuntimeInfo* rc = RuntimeInfo::of(ex);
  if (rc == nullptr || rc->blocking_pool() == nullptr) {
    throw std::logic_error("spawn_blocking: the executor does not belong to a runtime");
  }
  return *rc->blocking_pool();
}

}  // namespace detail
}  // namespace vorn::async
