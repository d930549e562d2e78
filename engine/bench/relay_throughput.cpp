// Throughput of the relay between two loopback TCP connections, one direction at a time:
// client -> [inbound | relay | outbound] -> sink. Reports bytes per second per buffer size.
#include <benchmark/benchmark.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <vector>

#include "brimlet/proxy/tcp_stream.h"
#include "brimlet/relay.h"
#include "vorn/async/runtime.h"

namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

struct Pair {
  tcp::socket client;
  tcp::socket server;
};

asio::awaitable<Pair> tcp_pair() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(ex);
  auto accepted = co_await (acceptor.async_accept(asio::use_awaitable) &&
                            client.async_connect(acceptor.local_endpoint(), asio::use_awaitable));
  co_return Pair{std::move(client), std::move(accepted)};
}

asio::awaitable<void> send(tcp::socket& s, std::size_t total) {
  std::vector<std::uint8_t> chunk(256 * 1024, 0x5a);
  while (total > 0) {
    std::size_t n = std::min(total, chunk.size());
    co_await asio::async_write(s, asio::buffer(chunk.data(), n), asio::use_awaitable);
    total -= n;
  }
  s.shutdown(tcp::socket::shutdown_send);
  std::array<std::uint8_t, 16> sink;
  (void)co_await s.async_read_some(asio::buffer(sink), kTuple);  // the far side's end
}

asio::awaitable<std::size_t> drain(tcp::socket& s) {
  std::vector<std::uint8_t> buf(256 * 1024);
  std::size_t total = 0;
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
    total += n;
    if (ec) break;
  }
  s.shutdown(tcp::socket::shutdown_send);
  co_return total;
}

asio::awaitable<void> relay_once(std::size_t total, std::size_t buffer) {
  Pair front = co_await tcp_pair();
  Pair back = co_await tcp_pair();
  brimlet::TcpStream inbound(std::move(front.server));
  brimlet::TcpStream outbound(std::move(back.client));
  std::size_t received = 0;
  auto relay = [&]() -> asio::awaitable<void> {
    auto r = co_await brimlet::copy_buf_bidirectional_with_timeout(
        inbound, outbound, buffer, std::chrono::seconds(10), std::chrono::seconds(10));
    if (!r) throw std::runtime_error(r.error().message());
  };
  auto sink = [&]() -> asio::awaitable<void> { received = co_await drain(back.server); };
  co_await (relay() && send(front.client, total) && sink());
  if (received != total) throw std::runtime_error("short transfer");
}

void BM_RelayLoopback(benchmark::State& state) {
  const std::size_t total = std::size_t{256} << 20;
  const std::size_t buffer = static_cast<std::size_t>(state.range(0)) * 1024;
  for (auto _ : state) {
    vorn::async::CurrentThreadRuntime rt;
    rt.block_on(relay_once(total, buffer));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}
BENCHMARK(BM_RelayLoopback)->Arg(16)->Arg(64)->Arg(256)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
