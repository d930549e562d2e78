// Throughput of the relay between two loopback TCP connections, one direction at a time:
// client -> [inbound | relay | outbound] -> sink. The relay runs on a runtime of its own thread,
// as it does in the engine; the client and the sink run on another, so that what is measured
// is the relay's cost and not that of its load. Reports bytes per second and the relay
// thread's CPU seconds per gigabyte (relay_cpu_s_per_GB), per relay buffer size.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <array>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "brimlet/proxy/tcp_stream.h"
#include "brimlet/relay.h"
#include "vorn/async/runtime.h"

namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// A connected loopback pair of plain descriptors.
std::pair<int, int> socket_pair() {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    throw std::runtime_error("listen failed");
  }
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    throw std::runtime_error("connect failed");
  }
  int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listener);
  if (server < 0) throw std::runtime_error("accept failed");
  return {client, server};
}

tcp::socket adopt(vorn::async::CurrentThreadRuntime& rt, int fd) {
  return tcp::socket(rt.executor(), tcp::v4(), fd);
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

double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One transfer of `total` bytes; the relay thread's CPU seconds.
double relay_once(std::size_t total, std::size_t buffer) {
  vorn::async::CurrentThreadRuntime relay_rt;
  vorn::async::CurrentThreadRuntime load_rt;
  auto [client_fd, inbound_fd] = socket_pair();
  auto [outbound_fd, server_fd] = socket_pair();
  brimlet::TcpStream inbound(adopt(relay_rt, inbound_fd));
  brimlet::TcpStream outbound(adopt(relay_rt, outbound_fd));
  tcp::socket client = adopt(load_rt, client_fd);
  tcp::socket server = adopt(load_rt, server_fd);

  double cpu = 0;
  std::thread relay_thread([&] {
    const double start = thread_cpu_seconds();
    relay_rt.block_on([&]() -> asio::awaitable<void> {
      auto r = co_await brimlet::copy_buf_bidirectional_with_timeout(
          inbound, outbound, buffer, std::chrono::seconds(10), std::chrono::seconds(10));
      if (!r) throw std::runtime_error(r.error().message());
    }());
    cpu = thread_cpu_seconds() - start;
  });
  std::size_t received = 0;
  load_rt.block_on([&]() -> asio::awaitable<void> {
    auto sink = [&]() -> asio::awaitable<void> { received = co_await drain(server); };
    co_await (send(client, total) && sink());
  }());
  relay_thread.join();
  if (received != total) throw std::runtime_error("short transfer");
  return cpu;
}

void BM_RelayLoopback(benchmark::State& state) {
  const std::size_t total = std::size_t{512} << 20;
  const std::size_t buffer = static_cast<std::size_t>(state.range(0)) * 1024;
  double cpu = 0;
  for (auto _ : state) cpu += relay_once(total, buffer);
  const double gigabytes = static_cast<double>(state.iterations()) * static_cast<double>(total) / 1e9;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
  state.counters["relay_cpu_s_per_GB"] = cpu / gigabytes;
}
BENCHMARK(BM_RelayLoopback)->Arg(16)->Arg(64)->Arg(256)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
