/*
 * Builds the two runtimes on a RuntimeContext, an io_context that carries a RuntimeInfo service
 * recording the blocking pool and whether one thread runs it. Each runtime owns a BlockingPool,
 * the context and a work-tracking executor that keeps the context from running out of work while
 * idle. CurrentThreadRuntime drives the context from the caller's thread inside run_until, while
 * MultiThreadRuntime starts worker threads that run it. Both shut down in the same order: drop the
 * work guard, stop the context, close the pool, destroy the context, then join the pool.
 */
#include "vorn/async/runtime.h"

#include <asio/strand.hpp>
#include <cassert>

#include "runtime_context.h"
#include "wait_service.h"

namespace vorn::async {
namespace detail {

asio::execution_context::id RuntimeInfo::id;

// Returns nullptr for an empty executor or for a context without a RuntimeInfo. has_service is
// checked first because use_service would create the service when it is missing.
const RuntimeInfo* RuntimeInfo::of(const asio::any_io_executor& ex) {
  if (!ex) return nullptr;
  asio::execution_context& ctx = asio::query(ex, asio::execution::context);
  if (!asio::has_service<RuntimeInfo>(ctx)) return nullptr;
  return &asio::use_service<RuntimeInfo>(ctx);
}

RuntimeContext::RuntimeContext(BlockingPool* pool, bool single_threaded)
    : asio::io_context(single_threaded ? 1 : ASIO_CONCURRENCY_HINT_DEFAULT) {
  asio::make_service<RuntimeInfo>(*this, pool, single_threaded);
  // Services shut down in the reverse order of their creation. Ours must go before the strand
  // service: the coroutines it destroys may still post into strands, which must be alive.
  (void)asio::make_strand(*this);
  (void)asio::use_service<WaitService>(*this);
}

}  // namespace detail

namespace {

// An executor that counts as outstanding work, so run() does not return while the queue is empty;
// shutdown() clears it.
asio::any_io_executor tracked(detail::RuntimeContext& ctx) {
  return asio::prefer(ctx.get_executor(), asio::execution::outstanding_work.tracked);
}

}  // namespace

// ---- current thread ----------------------------------------------------------------------

CurrentThreadRuntime::CurrentThreadRuntime(BlockingPool::Settings blocking)
    : pool_(std::make_unique<BlockingPool>(blocking)),
      ctx_(std::make_unique<detail::RuntimeContext>(pool_.get(), true)),
      work_(tracked(*ctx_)) {}

CurrentThreadRuntime::~CurrentThreadRuntime() { shutdown(); }

asio::any_io_executor CurrentThreadRuntime::executor() const { return ctx_->get_executor(); }

void CurrentThreadRuntime::run_until(asio::awaitable<void> main) {
  assert(ctx_ && "block_on after shutdown");
  JoinHandle<void> h = spawn(executor(), std::move(main), "block_on");
  // Handlers run one at a time on the calling thread until the spawned task finishes. A stopped
  // context does nothing in run_one() until it is restarted.
  while (!h.is_finished()) {
    if (ctx_->stopped()) ctx_->restart();
    ctx_->run_one();
  }
}

// The order matters. The context is stopped before it is destroyed, and destroying it frees the
// tasks still pending. The pool is closed first, so it takes no new jobs, and joined last. A
// second call returns early because ctx_ is already reset.
void CurrentThreadRuntime::shutdown() {
  if (!ctx_) return;
  work_ = asio::any_io_executor();
  ctx_->stop();
  pool_->close();
  ctx_.reset();  // destroys the pending tasks
  pool_->join();
}

// ---- multi-threaded ----------------------------------------------------------------------

MultiThreadRuntime::MultiThreadRuntime(MultiThreadSettings settings)
    : pool_(std::make_unique<BlockingPool>(settings.blocking)),
      ctx_(std::make_unique<detail::RuntimeContext>(pool_.get(), false)),
      work_(tracked(*ctx_)) {
  // A worker_threads of 0 means one thread per hardware thread, with 1 as the floor. For example,
  // 0 on an 8-thread machine starts 8 workers.
  std::size_t n = settings.worker_threads;
  if (n == 0) n = std::thread::hardware_concurrency();
  if (n == 0) n = 1;
  threads_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    threads_.emplace_back([ctx = ctx_.get()] { ctx->run(); });
  }
}

MultiThreadRuntime::~MultiThreadRuntime() { shutdown(); }

asio::any_io_executor MultiThreadRuntime::executor() const { return ctx_->get_executor(); }

// The worker threads run the task while the calling thread blocks on the join.
void MultiThreadRuntime::run_until(asio::awaitable<void> main) {
  JoinHandle<void> h = spawn(executor(), std::move(main), "block_on");
  (void)h.blocking_join();
}

// Every worker runs ctx->run(), so all of them are joined before the context is reset.
void MultiThreadRuntime::shutdown() {
  if (!ctx_) return;
  work_ = asio::any_io_executor();
  ctx_->stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
  pool_->close();
  ctx_.reset();
  pool_->join();
}

}  // namespace vorn::async
