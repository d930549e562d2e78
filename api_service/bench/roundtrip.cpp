// What the local service costs a UI, side by side with talking to the API server directly on
// our own QUIC link: latency of a small chat request (p50, p99), requests per second with 32
// in flight, and pushes per second reaching a UI client, with the pushes lost to lag.
// Everything runs on loopback against the test API server with the test PKI.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <asio/this_coro.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "bench_servers.h"
#include "link/always_on_quic_client.h"
#include "vorn/api/ipc_client.h"
#include "vorn/api/service.h"
#include "vorn/async/runtime.h"
#include "vorn/async/task.h"
#include "vorn/async/time.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vorn::PbMessage;
using vorn::api::IpcClient;

// Sequential requests per latency figure. With 2000 samples the p99 index is 2000*99/100 = 1980.
constexpr int kLatencyRounds = 2000;
// The service side keeps this many requests sent ahead; the direct side runs this many workers,
// each with one request at a time.
constexpr int kInFlight = 32;
// Requests started before the window ends are still awaited and counted.
constexpr auto kThroughputTime = 3s;
// The lost figure is this count minus the pushes counted at the reader.
constexpr int kPushes = 20000;

// The caller supplies the id so that replies can be matched: next_id on the service side, the
// round number or "w"+n on the link.
PbMessage chat_request(const std::string& id) {
  PbMessage m;
  m.set_type(vorn::CHAT_ROOMS);
  m.set_request_id(id);
  m.mutable_chat_rooms_request()->set_device_id("BENCH-DEVICE-0001");
  return m;
}

struct Percentiles {
  double p50_us, p99_us;
};

// Sorts its own copy. p50 is element size/2 (1000 of 2000), p99 element size*99/100. It needs at
// least one sample; both callers pass kLatencyRounds.
Percentiles percentiles(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

// Fixed widths line the rows up under the header printed in main.
void print_row(const char* what, const char* via, double value, const char* unit) {
  std::printf("%-34s %-9s %12.1f %s\n", what, via, value, unit);
}

// ---- through the service ---------------------------------------------------------------------

Percentiles service_latency(IpcClient& ui) {
  // One request at a time, each timed from send to the reply with its id. A failure or a 10 s
  // timeout aborts the whole benchmark.
  std::vector<double> us;
  for (int i = 0; i < kLatencyRounds; ++i) {
    const auto t = Clock::now();
    if (!ui.request(chat_request(ui.next_id()), 10s)) std::abort();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
  }
  return percentiles(std::move(us));
}

double service_throughput(IpcClient& ui) {
  int outstanding = 0;
  long done = 0;
  const auto end = Clock::now() + kThroughputTime;
  const auto start = Clock::now();
  // After the window ends, no more requests are sent, but the loop runs until every outstanding
  // reply has come in.
  while (Clock::now() < end || outstanding > 0) {
    while (outstanding < kInFlight && Clock::now() < end) {
      if (!ui.send(chat_request(ui.next_id()))) std::abort();
      ++outstanding;
    }
    // receive rather than request, because replies may arrive in any order; any frame with an id
    // counts as one finished request.
    auto reply = ui.receive(10s);
    if (!reply) std::abort();
    // A frame with an empty id is a push, not a reply, so it leaves the count alone.
    if (reply->request_id().empty()) continue;
    --outstanding;
    ++done;
  }
  // Elapsed time includes draining the last replies, as on the direct side.
  return static_cast<double>(done) / std::chrono::duration<double>(Clock::now() - start).count();
}

// Pushes counted at the UI until none came for a while; the rest were lost to lag.
std::pair<double, long> service_pushes(IpcClient& ui, vorn::peers::ApiServer& api) {
  // The server is made to push from its own thread while this one reads, until 1 s passes with no
  // frame. The rate runs to the last push counted, so that idle second is left out.
  PbMessage push;
  push.set_type(vorn::CHAT_PUSH);
  push.mutable_chat_push_event()->set_event_type("new_message");
  push.mutable_chat_push_event()->mutable_message()->set_content("hello");
  long received = 0;
  const auto start = Clock::now();
  std::thread pusher([&] {
    for (int i = 0; i < kPushes; ++i) api.push(push);
  });
  auto last = Clock::now();
  for (;;) {
    auto m = ui.receive(1s);
    if (!m) break;
    // Only chat push events count; other frames are read and ignored.
    if (m->has_chat_push_event()) {
      ++received;
      last = Clock::now();
    }
  }
  pusher.join();
  return {static_cast<double>(received) / std::chrono::duration<double>(last - start).count(), kPushes - received};
}

// ---- directly on our link ------------------------------------------------------------------

struct Direct {
  // Shared ownership lets every copy of Direct handed to a coroutine use the one link.
  std::shared_ptr<vorn::api::AlwaysOnQuicClient> link;
};

// The same rounds as service_latency, awaited on the link, with ids "0" to "1999".
asio::awaitable<Percentiles> direct_latency(Direct d) {
  std::vector<double> us;
  for (int i = 0; i < kLatencyRounds; ++i) {
    const auto t = Clock::now();
    if (!co_await d.link->send_message_with_response(chat_request(std::to_string(i)))) std::abort();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
  }
  co_return percentiles(std::move(us));
}

// One stream of sequential requests. The counter is shared through shared_ptr by all workers and
// the spawner.
asio::awaitable<void> direct_worker(Direct d, Clock::time_point end, std::shared_ptr<std::atomic<long>> done) {
  for (long i = 0; Clock::now() < end; ++i) {
    if (!co_await d.link->send_message_with_response(chat_request("w" + std::to_string(i)))) std::abort();
    done->fetch_add(1);
  }
}

// Spawns kInFlight workers on the runtime's executor and awaits all of them, so the elapsed time
// includes each worker's last request.
asio::awaitable<double> direct_throughput(Direct d) {
  auto ex = co_await asio::this_coro::executor;
  auto done = std::make_shared<std::atomic<long>>(0);
  const auto start = Clock::now();
  const auto end = start + kThroughputTime;
  std::vector<vorn::async::JoinHandle<void>> workers;
  for (int i = 0; i < kInFlight; ++i) workers.push_back(vorn::async::spawn(ex, direct_worker(d, end, done)));
  for (auto& w : workers) (void)co_await w.join();
  co_return static_cast<double>(done->load()) / std::chrono::duration<double>(Clock::now() - start).count();
}

asio::awaitable<std::pair<double, long>> direct_pushes(Direct d, vorn::peers::ApiServer& api) {
  // The subscription is taken before the pusher thread starts, so no push precedes it.
  auto pushes = d.link->subscribe_pushes();
  PbMessage push;
  push.set_type(vorn::CHAT_PUSH);
  push.mutable_chat_push_event()->set_event_type("new_message");
  push.mutable_chat_push_event()->mutable_message()->set_content("hello");
  long received = 0, lost = 0;
  const auto start = Clock::now();
  auto last = start;
  std::thread pusher([&] {
    for (int i = 0; i < kPushes; ++i) api.push(push);
  });
  for (;;) {
    auto got = co_await vorn::async::timeout(1s, pushes.recv());
    if (!got) break;
    // An error from recv means this reader fell behind; it counts as no push and reading goes on.
    if (!*got) {
      lost += static_cast<long>(got->error().skipped);
      continue;
    }
    ++received;
    last = Clock::now();
  }
  pusher.join();
  co_return std::make_pair(static_cast<double>(received) / std::chrono::duration<double>(last - start).count(),
                           kPushes - received);
}

}  // namespace

// The service runs in this process. Its figures are taken first; then a QUIC link of its own, on a
// multithreaded runtime with the same resolver and trust roots, is measured against the same API
// server. Rows are printed only once every figure is in.
int main() {
  vorn::api::bench::BenchServers servers;
  vorn::peers::ApiServer& api = *servers.api;
  const std::string server_host = servers.server_host();

  vorn::api::ServiceSettings settings;
  // The benchmark's DNS server maps kApiHost to 127.0.0.1.
  settings.link.resolver = asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), servers.dns->port());
  settings.trust_roots_pem = servers.pki->ca_pem();
  const std::string dir = "/tmp/vorn-bench-" + std::to_string(::getpid());
  ::mkdir(dir.c_str(), 0700);
  const std::string socket = dir + "/vv.s";
  // Settings are given before the service is started on the socket.
  vorn::api::configure_service(settings);
  // Polls every 5 ms until the socket file exists before connecting.
  vorn_api_start(socket.c_str());
  while (!std::filesystem::exists(socket)) std::this_thread::sleep_for(5ms);
  auto ui = IpcClient::connect(socket);
  vorn::LocalStartRequest start;
  start.set_secure_id("BENCH-DEVICE-0001");
  start.set_server_host(server_host);
  start.set_log_level("error");
  // The UI's LOCAL_START has to succeed; otherwise the benchmark exits with 1.
  if (!ui || !ui->start(start, 10s)) return 1;
  (void)ui->request(chat_request(ui->next_id()), 10s);  // connected

  std::printf("%-34s %-9s %12s\n", "figure", "via", "value");
  const Percentiles sl = service_latency(*ui);
  const double st = service_throughput(*ui);
  const auto [spush, slost] = service_pushes(*ui, api);

  vorn::async::MultiThreadRuntime rt;
  auto client = vorn::api::QuicClient::create(server_host, settings.link, settings.trust_roots_pem);
  if (!client) return 1;
  // The link is created on the runtime's executor and started before any block_on call uses it.
  Direct d{vorn::api::AlwaysOnQuicClient::create(rt.executor(), *client)};
  d.link->start();
  const Percentiles dl = rt.block_on(direct_latency(d));
  const double dt = rt.block_on(direct_throughput(d));
  const auto [dpush, dlost] = rt.block_on(direct_pushes(d, api));
  // The link is shut down only after all three direct figures are taken.
  d.link->shutdown();

  print_row("small chat request p50", "service", sl.p50_us, "us");
  print_row("small chat request p50", "direct", dl.p50_us, "us");
  print_row("small chat request p99", "service", sl.p99_us, "us");
  print_row("small chat request p99", "direct", dl.p99_us, "us");
  print_row("requests/s, 32 in flight", "service", st, "req/s");
  print_row("requests/s, 32 in flight", "direct", dt, "req/s");
  print_row("pushes/s reaching the reader", "service", spush, "push/s");
  print_row("pushes/s reaching the reader", "direct", dpush, "push/s");
  print_row("pushes lost to lag (of 20000)", "service", static_cast<double>(slost), "");
  print_row("pushes lost to lag (of 20000)", "direct", static_cast<double>(dlost), "");

  // Stops the in-process service before its socket directory is removed.
  vorn::api::stop_service();
  std::filesystem::remove_all(dir);
  return 0;
}
