// Bulk download over HTTP/3 from gtlsserver (Debian's ngtcp2 example server) on loopback:
// our client beside ngtcp2's own example client (gtlsclient), fetching the same generated
// body from the same server, in alternating runs after one warm-up run of each.
//
//   build/release/quic/ferrule/ferrule_bench_gtls_download [--download_mib=64] [--runs=5] [--only=ferrule]
//
// --only=ferrule runs our in-process client alone (for profiling it).
//
// Three series:
//   ferrule           our client in this process, steady state: one connection for all runs,
//                     each run one GET timed from the request to the body's end (no handshake,
//                     no close); CPU is this thread's.
//   ferrule process   our client as a command (ferrule_bench_fetch), a whole process per run:
//                     start, handshake, transfer, close drain; CPU is the child's.
//   gtlsclient        the same for gtlsclient.
// Our bodies are discarded and checked as they arrive. gtlsclient runs twice per round: once
// dropping the body itself (what its own discarding costs; nobody checks it), once writing it
// into a FIFO in place of its download file, read and checked by a thread of this process
// (no disk, but a write per piece).
// Printed per series: medians of MB/s, wall s/GB and CPU s/GB. Beside them: our handshake,
// the close drain (three probe timeouts, not in any transfer figure; the process figure also
// excludes it), and how long received datagrams wait for our next send (the ACK latency).
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ferrule/endpoint.h"
#include "h3_fetch.h"
#include "response_clock.h"
#include "support/gtls_server.h"
#include "vorn/async/runtime.h"
#include "vorn/peers/test_pki.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ferrule::test::ChildProcess;
using ferrule::test::GtlsServer;

struct Run {
  double wall_s = 0;
  double cpu_s = 0;
};

struct Series {
  std::string name;
  std::vector<Run> runs;
  std::string failure;
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double thread_cpu_s() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string check(int status, uint64_t bytes, bool all_zero, uint64_t want) {
  if (status != 200) return "status " + std::to_string(status);
  if (bytes != want) return std::to_string(bytes) + " bytes, want " + std::to_string(want);
  if (!all_zero) return "body differs";
  return {};
}

// ---- Our client in this process -----------------------------------------------------------

// One endpoint and connection for all runs, on a socket that times our answers.
class InProcess {
 public:
  InProcess(uint16_t port, std::string ca_pem, uint64_t bytes)
      : server_(ferrule::proto::SocketAddr::v4({127, 0, 0, 1}, port)), ca_pem_(std::move(ca_pem)), bytes_(bytes) {}

  // Connects; the handshake's duration, or why not.
  vorn::Result<double, std::string> start() {
    return rt_.block_on([](InProcess& self) -> asio::awaitable<vorn::Result<double, std::string>> {
      auto config = ferrule::bench::h3_client_config(self.ca_pem_);
      if (!config) co_return vorn::err(config.error());
      auto ex = co_await asio::this_coro::executor;
      auto runtime = std::make_shared<ferrule::AsyncRuntimeAdapter>(ex);
      asio::ip::udp::socket socket(ex, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
      auto wrapped = runtime->wrap_udp_socket_with_config(std::move(socket), false);
      if (!wrapped) co_return vorn::err("socket: " + wrapped.error().to_string());
      auto ep = ferrule::Endpoint::new_with_abstract_socket(
          ferrule::EndpointConfig(), std::make_unique<ferrule::bench::ClockedSocket>(std::move(*wrapped), self.clock_),
          runtime);
      if (!ep) co_return vorn::err("endpoint: " + ep.error().to_string());
      ep->set_default_client_config(std::move(*config));
      self.endpoint_.emplace(std::move(*ep));
      const auto t0 = Clock::now();
      auto conn = co_await ferrule::bench::connect_h3(*self.endpoint_, self.server_);
      if (!conn) co_return vorn::err(conn.error());
      const double handshake = seconds(Clock::now() - t0);
      self.h3_ = std::make_unique<ferrule::test::h3::H3Session>(std::move(*conn));
      if (auto started = co_await self.h3_->start(); !started) co_return vorn::err(started.error());
      co_return handshake;
    }(*this));
  }

  vorn::Result<Run, std::string> run() {
    return rt_.block_on([](InProcess& self) -> asio::awaitable<vorn::Result<Run, std::string>> {
      self.clock_->forget_waiting();
      const auto t0 = Clock::now();
      const double cpu0 = thread_cpu_s();
      auto f = co_await ferrule::bench::fetch(*self.h3_, self.server_.to_string(), "/" + std::to_string(self.bytes_));
      const Run r{seconds(Clock::now() - t0), thread_cpu_s() - cpu0};
      self.clock_->forget_waiting();
      if (!f) co_return vorn::err(f.error());
      if (auto bad = check(f->status, f->body.bytes, f->body.all_zero, self.bytes_); !bad.empty()) {
        co_return vorn::err(bad);
      }
      co_return r;
    }(*this));
  }

  // Closes and waits for the drain; its duration.
  double close() {
    return rt_.block_on([](InProcess& self) -> asio::awaitable<double> {
      self.h3_.reset();  // closes the connection
      const auto t0 = Clock::now();
      co_await self.endpoint_->wait_idle();
      co_return seconds(Clock::now() - t0);
    }(*this));
  }

  void reset_clock() { clock_->reset(); }
  // Datagrams we sent and received on the connection so far.
  std::pair<uint64_t, uint64_t> datagrams() const {
    if (!h3_) return {0, 0};
    const auto st = h3_->connection().stats();
    return {st.udp_tx.datagrams, st.udp_rx.datagrams};
  }
  ferrule::bench::ResponseClock::Summary answers() { return clock_->summary(); }

 private:
  vorn::async::CurrentThreadRuntime rt_;
  ferrule::proto::SocketAddr server_;
  std::string ca_pem_;
  uint64_t bytes_;
  std::shared_ptr<ferrule::bench::ResponseClock> clock_ = std::make_shared<ferrule::bench::ResponseClock>();
  std::optional<ferrule::Endpoint> endpoint_;
  std::unique_ptr<ferrule::test::h3::H3Session> h3_;
};

// What opening an endpoint costs (the tunnel opens one per node probe and per connection
// attempt): binding, wrapping the socket, and the driver's first poll; microseconds, mean of
// `n`.
double endpoint_setup_us(int n) {
  vorn::async::CurrentThreadRuntime rt;
  return rt.block_on([](int n) -> asio::awaitable<double> {
    auto ex = co_await asio::this_coro::executor;
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
      auto ep = ferrule::Endpoint::client_with_udp_config(ex, ferrule::proto::SocketAddr::v4({127, 0, 0, 1}, 0), false);
      if (!ep) co_return -1;
      // The driver's first poll runs before this task goes on.
      co_await vorn::async::sleep(0ms);
    }
    co_return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / n;
  }(n));
}

// ---- Whole processes ----------------------------------------------------------------------

struct ProcessRun {
  Run run;
  std::string output;  // the child's stdout and stderr
};

vorn::Result<ProcessRun, std::string> run_process(const std::vector<std::string>& argv, const std::string& log) {
  std::filesystem::remove(log);
  const auto t0 = Clock::now();
  auto child = ChildProcess::spawn(argv, log);
  if (!child) return vorn::err(child.error());
  const auto status = (*child)->wait(120s);
  const double wall = seconds(Clock::now() - t0);
  std::ifstream in(log);
  std::stringstream out;
  out << in.rdbuf();
  if (!status || *status != 0) {
    return vorn::err(argv[0] + " failed (" + (status ? std::to_string(*status) : "timeout") + "): " + out.str());
  }
  const auto cpu = (*child)->cpu_time().value_or(std::chrono::microseconds(0));
  return ProcessRun{{wall, std::chrono::duration<double>(cpu).count()}, out.str()};
}

// A FIFO where gtlsclient expects its download file, read and checked by a thread.
class FifoSink {
 public:
  static vorn::Result<std::unique_ptr<FifoSink>, std::string> open(const std::string& path) {
    std::filesystem::remove(path);
    if (::mkfifo(path.c_str(), 0600) != 0) return vorn::err("mkfifo " + path + ": " + std::strerror(errno));
    std::unique_ptr<FifoSink> s(new FifoSink);
    // The reader first (non-blocking, so that it does not wait for a writer), then a writer
    // of our own that keeps the FIFO from reporting its end before gtlsclient opened it.
    s->read_fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    s->hold_fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (s->read_fd_ < 0 || s->hold_fd_ < 0) return vorn::err("open " + path + ": " + std::strerror(errno));
    ::fcntl(s->read_fd_, F_SETFL, 0);
    ::fcntl(s->read_fd_, F_SETPIPE_SZ, 1 << 20);
    s->reader_ = std::thread([p = s.get()] { p->drain(); });
    return s;
  }
  // After the writer exited: what came through.
  ferrule::bench::ZeroBody finish() {
    if (hold_fd_ >= 0) ::close(hold_fd_);
    hold_fd_ = -1;
    if (reader_.joinable()) reader_.join();
    return body_;
  }
  ~FifoSink() {
    finish();
    if (read_fd_ >= 0) ::close(read_fd_);
  }

 private:
  FifoSink() = default;
  void drain() {
    std::vector<uint8_t> buf(1 << 18);
    for (;;) {
      const ssize_t n = ::read(read_fd_, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      body_(std::span(buf.data(), static_cast<size_t>(n)));
    }
  }

  int read_fd_ = -1;
  int hold_fd_ = -1;
  std::thread reader_;
  ferrule::bench::ZeroBody body_;
};

// gtlsclient fetching the body; `checked`: into a FIFO that a thread of ours reads and checks,
// otherwise it drops the body itself (and nobody sees it).
vorn::Result<Run, std::string> gtlsclient_run(const GtlsServer& server, const std::string& dir, uint64_t bytes,
                                              bool checked) {
  const std::string name = std::to_string(bytes);
  std::unique_ptr<FifoSink> sink;
  if (checked) {
    auto s = FifoSink::open(dir + "/" + name);
    if (!s) return vorn::err(s.error());
    sink = std::move(*s);
  }
  const std::string port = std::to_string(server.port());
  std::vector<std::string> argv = {ferrule::test::kGtlsClient, "--quiet", "--exit-on-all-streams-close", "--timeout=30s"};
  if (checked) argv.push_back("--download=" + dir);
  for (const std::string& a : {std::string("127.0.0.1"), port, "https://127.0.0.1:" + port + "/" + name}) argv.push_back(a);
  auto r = run_process(argv, dir + "/gtlsclient.log");
  if (!checked) return r ? vorn::Result<Run, std::string>(r->run) : vorn::err(r.error());
  const ferrule::bench::ZeroBody body = sink->finish();
  if (!r) return vorn::err(r.error());
  if (auto bad = check(200, body.bytes, body.all_zero, bytes); !bad.empty()) return vorn::err("gtlsclient: " + bad);
  return r->run;
}

// The command's own figures from its output line.
struct FetchLine {
  int status = 0;
  unsigned long long bytes = 0;
  int zero = 0;
  double handshake_ms = 0, transfer_ms = 0, close_ms = 0;
};

vorn::Result<Run, std::string> fetch_run(const std::string& fetch, const std::string& ca_file, const GtlsServer& server,
                                         const std::string& dir, uint64_t bytes, std::vector<double>& close_ms) {
  auto r = run_process({fetch, "--ca=" + ca_file, "127.0.0.1", std::to_string(server.port()), "/" + std::to_string(bytes)},
                       dir + "/fetch.log");
  if (!r) return vorn::err(r.error());
  FetchLine l;
  if (std::sscanf(r->output.c_str(), "status %d bytes %llu zero %d handshake_ms %lf transfer_ms %lf close_ms %lf", &l.status,
                  &l.bytes, &l.zero, &l.handshake_ms, &l.transfer_ms, &l.close_ms) != 6) {
    return vorn::err("unexpected output: " + r->output);
  }
  if (auto bad = check(l.status, l.bytes, l.zero == 1, bytes); !bad.empty()) return vorn::err("fetch: " + bad);
  close_ms.push_back(l.close_ms);
  // The drain is reported on its own.
  r->run.wall_s -= l.close_ms / 1000;
  return r->run;
}

void print(const Series& s, uint64_t bytes) {
  if (!s.failure.empty()) {
    const bool skipped = s.failure.rfind("not ", 0) == 0;
    std::printf("%-16s %s%s\n", s.name.c_str(), skipped ? "" : "failed: ", s.failure.c_str());
    return;
  }
  std::vector<double> mbps, wall, cpu;
  const double gb = static_cast<double>(bytes) / 1e9;
  for (const Run& r : s.runs) {
    mbps.push_back(static_cast<double>(bytes) / 1e6 / r.wall_s);
    wall.push_back(r.wall_s / gb);
    cpu.push_back(r.cpu_s / gb);
  }
  std::printf("%-16s %5zu %10.0f %12.2f %12.2f\n", s.name.c_str(), s.runs.size(), median(mbps), median(wall),
              median(cpu));
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t bytes = 64u << 20;
  int runs = 5;
  bool only_in_process = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--download_mib=", 15) == 0) bytes = std::strtoull(argv[i] + 15, nullptr, 10) << 20;
    if (std::strncmp(argv[i], "--runs=", 7) == 0) runs = std::max(1, std::atoi(argv[i] + 7));
    if (std::strcmp(argv[i], "--only=ferrule") == 0) only_in_process = true;
  }
  // The command sits beside this program.
  const std::string fetch = (std::filesystem::path(argv[0]).parent_path() / "ferrule_bench_fetch").string();
  const bool have_gtlsclient = ::access(ferrule::test::kGtlsClient, X_OK) == 0;
  const bool have_fetch = ::access(fetch.c_str(), X_OK) == 0;

  auto pki = vorn::peers::TestPki::create();
  if (!pki) {
    std::fprintf(stderr, "test PKI: %s\n", pki.error().c_str());
    return 1;
  }
  auto certs = pki->standard();
  if (!certs) {
    std::fprintf(stderr, "certificates: %s\n", certs.error().c_str());
    return 1;
  }
  ferrule::test::GtlsServerOptions options;
  options.cert_file = certs->good.cert_file;
  options.key_file = certs->good.key_file;
  // The body is generated by the server; allow it to be this large.
  options.extra_args = {"--max-dyn-length=" + std::to_string(bytes)};
  auto server = GtlsServer::start(std::move(options));
  if (!server) {
    std::fprintf(stderr, "gtlsserver: %s\n", server.error().c_str());
    return 1;
  }
  auto scratch = ferrule::test::TempDir::create("ferrule-bench");
  if (!scratch) {
    std::fprintf(stderr, "%s\n", scratch.error().c_str());
    return 1;
  }

  InProcess ours((*server)->port(), pki->ca_pem(), bytes);
  auto handshake = ours.start();
  Series in_process{"ferrule", {}, handshake ? "" : handshake.error()};
  const std::string skipped = "not run (--only=ferrule)";
  Series process{"ferrule process", {}, have_fetch ? "" : fetch + " is not built"};
  const std::string no_gtlsclient = have_gtlsclient ? "" : "not installed (package ngtcp2-client)";
  Series gtlsclient{"gtlsclient", {}, no_gtlsclient};
  Series gtlsclient_checked{"gtlsclient, FIFO", {}, no_gtlsclient};
  std::vector<double> process_close_ms;
  if (only_in_process) process.failure = gtlsclient.failure = gtlsclient_checked.failure = skipped;

  // Run 0 warms every client up and is not counted.
  for (int i = 0; i <= runs; ++i) {
    if (i == 1) ours.reset_clock();
    if (in_process.failure.empty()) {
      auto r = ours.run();
      if (!r) in_process.failure = r.error();
      if (r && i > 0) in_process.runs.push_back(*r);
    }
    if (process.failure.empty()) {
      auto r = fetch_run(fetch, pki->ca_file(), **server, scratch->path(), bytes, process_close_ms);
      if (!r) process.failure = r.error();
      if (r && i > 0) process.runs.push_back(*r);
    }
    for (Series* g : {&gtlsclient, &gtlsclient_checked}) {
      if (!g->failure.empty()) continue;
      auto r = gtlsclient_run(**server, scratch->path(), bytes, g == &gtlsclient_checked);
      if (!r) g->failure = r.error();
      if (r && i > 0) g->runs.push_back(*r);
    }
  }
  const auto answers = ours.answers();
  const auto [sent, received] = ours.datagrams();
  const double drain = in_process.failure.empty() || handshake ? ours.close() : 0;

  std::printf("%llu MiB from gtlsserver on loopback, %d runs after a warm-up, alternating\n",
              static_cast<unsigned long long>(bytes >> 20), runs);
  std::printf("%-16s %5s %10s %12s %12s\n", "client", "runs", "MB/s", "wall s/GB", "CPU s/GB");
  print(in_process, bytes);
  print(process, bytes);
  print(gtlsclient, bytes);
  print(gtlsclient_checked, bytes);
  if (handshake) std::printf("ferrule handshake %.1f ms, close drain %.1f ms", *handshake * 1000, drain * 1000);
  if (!process_close_ms.empty()) std::printf(" (process runs: %.1f ms)", median(process_close_ms));
  std::printf("\nferrule ACK latency (received datagram to our next send): p50 %.0f us, p99 %.0f us, max %.0f us\n",
              answers.p50_us, answers.p99_us, answers.max_us);
  std::printf("opening an endpoint (socket and the driver's first poll): %.0f us\n", endpoint_setup_us(50));
  if (received > 0) {
    std::printf("ferrule sent %.1f datagrams per 100 received\n",
                100.0 * static_cast<double>(sent) / static_cast<double>(received));
  }
  const bool ok = in_process.failure.empty() &&
                  (only_in_process ||
                   (process.failure.empty() && gtlsclient.failure.empty() && gtlsclient_checked.failure.empty()));
  return ok ? 0 : 1;
}
