// Per-operation cost of the kit's primitives on the engine's single-threaded runtime, and of
// the cross-thread path the packet reader takes.
#include <benchmark/benchmark.h>

#include <asio/this_coro.hpp>
#include <thread>

#include "vorn/async/channel.h"
#include "vorn/async/mutex.h"
#include "vorn/async/runtime.h"
#include "vorn/async/task.h"
#include "vorn/async/unbounded_channel.h"

namespace vorn::async {
namespace {

// A message that is already queued: send, then a receive that takes one trip through the
// executor.
void BM_UnboundedSendRecv(benchmark::State& state) {
  CurrentThreadRuntime rt;
  rt.block_on([](benchmark::State* st) -> asio::awaitable<void> {
    auto [tx, rx] = unbounded_channel<int>();
    for (auto _ : *st) {
      (void)tx.send(1);
      benchmark::DoNotOptimize(co_await rx.recv());
    }
  }(&state));
}
BENCHMARK(BM_UnboundedSendRecv);

asio::awaitable<void> echo(Receiver<int> in, Sender<int> out) {
  while (auto v = co_await in.recv()) {
    if (!co_await out.send(*v)) break;
  }
}

// Two tasks handing a message back and forth: every receive parks and is woken.
void BM_ChannelPingPong(benchmark::State& state) {
  CurrentThreadRuntime rt;
  rt.block_on([](benchmark::State* st) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [to_echo, echo_in] = channel<int>(1);
    auto [echo_out, back] = channel<int>(1);
    auto peer = spawn(ex, echo(std::move(echo_in), std::move(echo_out)));
    for (auto _ : *st) {
      (void)co_await to_echo.send(1);
      benchmark::DoNotOptimize(co_await back.recv());
    }
    { auto close = std::move(to_echo); }
    (void)co_await peer.join();
  }(&state));
}
BENCHMARK(BM_ChannelPingPong);

// The packet reader's path: a blocking thread feeds a task through a bounded channel.
void BM_BlockingSendToTask(benchmark::State& state) {
  CurrentThreadRuntime rt;
  const auto n = static_cast<int>(state.max_iterations);
  auto [tx, rx] = channel<int>(256);
  std::thread reader([tx = std::move(tx), n]() mutable {
    for (int i = 0; i < n; ++i) (void)tx.blocking_send(i);
  });
  rt.block_on([](benchmark::State* st, Receiver<int> in) -> asio::awaitable<void> {
    for (auto _ : *st) benchmark::DoNotOptimize(co_await in.recv());
  }(&state, std::move(rx)));
  reader.join();
}
BENCHMARK(BM_BlockingSendToTask);

void BM_MutexUncontended(benchmark::State& state) {
  CurrentThreadRuntime rt;
  rt.block_on([](benchmark::State* st) -> asio::awaitable<void> {
    Mutex m;
    for (auto _ : *st) {
      MutexGuard g = co_await m.lock();
      benchmark::DoNotOptimize(g);
    }
  }(&state));
}
BENCHMARK(BM_MutexUncontended);

asio::awaitable<int> one() { co_return 1; }

void BM_SpawnJoin(benchmark::State& state) {
  CurrentThreadRuntime rt;
  rt.block_on([](benchmark::State* st) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (auto _ : *st) benchmark::DoNotOptimize(co_await spawn(ex, one()).join());
  }(&state));
}
BENCHMARK(BM_SpawnJoin);

}  // namespace
}  // namespace vorn::async

BENCHMARK_MAIN();
