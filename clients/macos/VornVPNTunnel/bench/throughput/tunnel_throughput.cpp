// Throughput of the packet tunnel: iperf3 up and down through vornvpn-tunnel (TUN device,
// engine, tunnel client, test node) to a server behind the node, beside the same transfers
//   * over raw QUIC: the tunnel client straight to the node, no TUN and no engine (iperf3
//     reaches it through a local TCP forwarder in a process of its own, this program run
//     with --raw-quic), and
//   * through the TUN with direct routing: the provider in smart mode, the server domestic in
//     the test country database, so the engine sends it out directly.
// It prints the Brutal rate used, each rate, the tunnel's share of the raw QUIC rate, and the
// CPU time per GB carried of the whole client process (the provider, or the forwarder) and,
// apart, of the node (which runs in this process and nothing else of it does work then).
//
//   cli  10.75.0.2/24, default via 10.75.0.1   --veth--   net  10.75.0.1/24 (the node)
//        iperf3 client, vornvpn-tunnel                          1.2.3.20 (iperf3 -s)
//
// It also prints how long each provider took from its process start to "tunnel ready" (the
// node is on the veth, so nearly all of it is local), and the steps of the first start with
// their times. The start is taken just before the provider is executed, inside the client
// namespace: entering the namespace is the benchmark's doing, not the provider's.
//
// With --rtt-ms N the clients reach the node through a relay that delays each datagram by
// N/2 ms each way, so that the start's round trips show beside its local work. The raw QUIC
// row crosses the same relay as the tunnel rows, so their ratio still compares like with
// like; the relay's CPU counts as the node's.
//
// Run as root in the release build: vornvpn_bench_tunnel_throughput [--seconds 5]
// [--rate-mbit 2000] [--rtt-ms 0] [--log-level warn] [--tunnel vornvpn-tunnel]. Everything it
// makes carries the process id and is removed at the end.
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "hysteria_client.h"
#include "netns/netns_topology.h"
#include "routing/fixtures.h"
#include "vorn/async/runtime.h"
#include "vorn/async/task.h"
#include "vorn/file_io.h"
#include "vorn/network_extension/testing/netns.h"
#include "vorn/oslog/oslog.h"
#include "vorn/peers/lossy_relay.h"
#include "vorn/peers/node_server.h"
#include "vorn/peers/test_pki.h"

using namespace std::chrono_literals;
using brimlet::netns::Child;

namespace {

constexpr const char* kNodeIp = "10.75.0.1";
constexpr const char* kServerIp = "1.2.3.20";  // China in the test database
constexpr int kIperfPort = 5201;
constexpr const char* kAuth = "bench-auth";

struct Options {
  int seconds = 5;
  double rate_mbit = 2000;
  int rtt_ms = 0;
  std::string log_level = "warn";  // the provider's engine: "debug" shows the start's steps
  std::string tunnel = VORNVPN_TUNNEL;  // another build's provider, to compare two
};

struct Transfer {
  double mbit = 0;          // what the receiver measured, warm-up left out
  double bytes = 0;         // everything carried, warm-up included
  double cpu_seconds = -1;  // of the process that carried it; below 0: not measured
  double node_cpu_seconds = -1;
  std::string error;
};

std::string iperf_error(const nlohmann::json& j) { return j.value("error", std::string("no result")); }

// utime + stime of this process (the node; iperf3 runs in children, not counted), in seconds.
double self_cpu() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// iperf3 in the client namespace; the first second is left out of the rate.
Transfer iperf(const std::string& ns, const std::string& host, int port, int seconds, bool download,
               const std::function<double()>& cpu) {
  std::vector<std::string> argv = {"ip",  "netns", "exec", ns, "iperf3", "-c", host, "-p", std::to_string(port),
                                   "-t", std::to_string(seconds + 1), "-O", "1", "-J"};
  if (download) argv.push_back("-R");
  const double cpu_before = cpu();
  const double node_before = self_cpu();
  nlohmann::json j;
  const std::chrono::seconds limit(seconds + 30);
  bool killed = false;
  // The server takes one test at a time and may still be closing the last one.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const brimlet::netns::RunResult r = brimlet::netns::run(argv, limit);
    killed = r.status == 124;  // timeout(1) ended it
    j = nlohmann::json::parse(r.out, nullptr, false);
    if (!j.is_object() || iperf_error(j).find("busy") == std::string::npos) break;
    std::this_thread::sleep_for(1s);
  }
  const double cpu_after = cpu();
  const double node_after = self_cpu();
  Transfer t;
  // iperf3 reports being stopped as its client having terminated; say what it was waiting for.
  const std::string stopped =
      killed ? vorn::format("iperf3 had not finished after {} s and was stopped: ", limit.count()) : "";
  if (!j.is_object() || !j.contains("end") || !j["end"].contains("sum_received")) {
    t.error = stopped + (j.is_object() ? iperf_error(j) : "iperf3 gave no JSON");
    return t;
  }
  t.mbit = j["end"]["sum_received"].value("bits_per_second", 0.0) / 1e6;
  if (t.mbit <= 0) t.error = stopped + (j.contains("error") ? iperf_error(j) : "nothing arrived");
  for (const auto& interval : j.value("intervals", nlohmann::json::array())) {
    t.bytes += interval["sum"].value("bytes", 0.0);
  }
  if (cpu_before >= 0 && cpu_after >= 0) t.cpu_seconds = cpu_after - cpu_before;
  t.node_cpu_seconds = node_after - node_before;
  return t;
}

// Until a TCP socket listens on ip:port in the namespace, at most `limit`.
bool listening(const std::string& ns, const std::string& ip, int port, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const std::string local = ip + ":" + std::to_string(port);
  do {
    const auto r = brimlet::netns::run({"ip", "netns", "exec", ns, "ss", "-Hltn", "src", local}, 10s);
    if (r.out.find(local) != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

double monotonic_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Body of --stamped-exec STAMP PROGRAM ARGS...: writes the monotonic time to STAMP, then
// becomes PROGRAM.
int stamped_exec_main(char** argv) {
  if (!vorn::write_file_atomic(argv[2], vorn::format("{:.6f}", monotonic_seconds()), 0600)) return 127;
  ::execvp(argv[3], argv + 3);
  std::perror("execvp");
  return 127;
}

// utime + stime of a process, in seconds.
double process_cpu(pid_t pid) {
  auto stat = vorn::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return -1;
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat->substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Relays each TCP connection accepted on loopback to the server behind the node, over a
// stream of the tunnel client.
asio::awaitable<void> forward(asio::ip::tcp::socket tcp, std::shared_ptr<brimlet::hysteria::HysteriaClient> client) {
  using namespace asio::experimental::awaitable_operators;
  auto opened = co_await client->tcp_connect(
      brimlet::SocksAddr(brimlet::SocketAddr(asio::ip::make_address(kServerIp), kIperfPort)));
  if (!opened) co_return;
  auto stream = std::make_shared<brimlet::hysteria::OpenedStream>(std::move(*opened));
  auto up = [](asio::ip::tcp::socket& s, brimlet::hysteria::OpenedStream& q) -> asio::awaitable<void> {
    for (;;) {
      auto block = std::make_shared<std::vector<std::uint8_t>>(64 * 1024);
      auto [ec, n] = co_await s.async_read_some(asio::buffer(*block), asio::experimental::as_tuple(asio::use_awaitable));
      if (ec || n == 0) break;
      block->resize(n);
      if (!co_await q.send.write_chunk(ferrule::proto::Bytes(block, *block))) break;
    }
    (void)q.send.finish();
  };
  auto down = [](asio::ip::tcp::socket& s, brimlet::hysteria::OpenedStream& q) -> asio::awaitable<void> {
    for (;;) {
      auto chunk = co_await q.recv.read_chunk(64 * 1024);
      if (!chunk || !*chunk) break;
      auto [ec, n] = co_await asio::async_write(s, asio::buffer((*chunk)->bytes.data(), (*chunk)->bytes.size()),
                                                asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) break;
    }
    std::error_code ignored;
    s.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  };
  co_await (up(tcp, *stream) && down(tcp, *stream));
}

// The tunnel client straight to the node with a forwarder on 127.0.0.1 for iperf3: the body
// of --raw-quic, run in the client namespace as a process of its own so that its CPU time is
// counted as the provider's is, the whole process.
asio::awaitable<void> serve_raw(brimlet::TunnelSettings config, brimlet::hysteria::TunnelClientSettings settings) {
  auto ex = co_await asio::this_coro::executor;
  auto made = brimlet::hysteria::HysteriaClient::create(config, asio::ip::make_address(config.server), ex, settings);
  if (!made) {
    std::cerr << "raw QUIC: " << made.error() << "\n";
    co_return;
  }
  std::shared_ptr<brimlet::hysteria::HysteriaClient> client = *made;
  co_await client->connect();
  asio::ip::tcp::acceptor acceptor(ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::printf("port %d pid %d\n", acceptor.local_endpoint().port(), static_cast<int>(::getpid()));
  std::fflush(stdout);
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    vorn::async::spawn(ex, forward(std::move(socket), client), "forward");
  }
}

int raw_quic_main(const std::string& node_port, const std::string& rate, const std::string& ca_file) {
  auto ca = vorn::read_file(ca_file);
  if (!ca) return std::cerr << "cannot read " << ca_file << "\n", 1;
  brimlet::TunnelSettings config;
  config.server = kNodeIp;
  config.port = static_cast<std::uint32_t>(std::stoul(node_port));
  config.auth = kAuth;
  config.cc_rx = std::stoll(rate);
  config.cc_tx = config.cc_rx;
  brimlet::hysteria::TunnelClientSettings settings;
  settings.verifier = *brimlet::hysteria::NodeCertificateVerifier::with_roots(*ca);
  vorn::oslog::configure({.syslog = false});
  vorn::async::CurrentThreadRuntime rt;
  rt.block_on(serve_raw(std::move(config), std::move(settings)));
  return 0;
}

// This program again with --raw-quic in the client namespace, until destroyed.
class RawQuic {
 public:
  RawQuic(const std::string& ns, const std::filesystem::path& dir, int node_port, std::int64_t rate,
          const std::filesystem::path& ca_file) {
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    child_ = Child({"ip", "netns", "exec", ns, self.string(), "--raw-quic", std::to_string(node_port),
                    std::to_string(rate), ca_file.string()},
                   (dir / "raw-quic.log").string());
    if (auto line = child_.wait_line("port ", 20s)) {
      std::istringstream words(*line);
      std::string word;
      words >> word >> port_ >> word >> pid_;
    }
  }
  int port() const { return pid_ > 0 ? port_ : -1; }
  double cpu() const { return process_cpu(pid_); }

 private:
  Child child_;
  int port_ = -1;
  pid_t pid_ = -1;
};

// vornvpn-tunnel with options from a file, in the client namespace, until destroyed.
class Provider {
 public:
  Provider(const std::string& program, const std::string& ns, const std::filesystem::path& dir,
           const nlohmann::json& options, const std::filesystem::path& assets)
      : state_(dir / "state"), log_((dir / "provider.log").string()) {
    (void)vorn::write_file_atomic(dir / "options.json", options.dump(), 0600);
    std::filesystem::remove(log_);
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    const std::filesystem::path stamp = dir / "provider.start";
    std::filesystem::remove(stamp, ec);
    child_ = Child({"ip", "netns", "exec", ns, self.string(), "--stamped-exec", stamp.string(), program, "--options",
                    (dir / "options.json").string(), "--state-dir", state_.string(), "--asset-dir", assets.string()},
                   log_);
    for (int i = 0; i < 300 && !ready_; ++i) {
      ready_ = brimlet::testing::read_file(log_).find("tunnel settings applied, tunnel ready") != std::string::npos;
      if (!ready_) std::this_thread::sleep_for(100ms);
    }
    auto found = brimlet::netns::run({"pgrep", "-f", program + " --options " + (dir / "options.json").string()});
    if (!found.out.empty()) pid_ = static_cast<pid_t>(std::stol(found.out));
    started_ = std::strtod(brimlet::testing::read_file(stamp.string()).c_str(), nullptr);
  }
  bool ready() const { return ready_ && pid_ > 0; }
  // The provider's log up to "tunnel ready", each line with the milliseconds since it was
  // started (the provider stamps its lines with the monotonic clock).
  std::vector<std::pair<double, std::string>> start_lines() const {
    std::vector<std::pair<double, std::string>> out;
    std::istringstream lines(brimlet::testing::read_file(log_));
    for (std::string line; std::getline(lines, line);) {
      const auto close = line.find("] ");
      if (line.empty() || line[0] != '[' || close == std::string::npos) continue;
      out.emplace_back((std::strtod(line.c_str() + 1, nullptr) - started_) * 1000, line.substr(close + 2));
      if (line.find("tunnel ready") != std::string::npos) break;
    }
    return out;
  }
  double cpu() const { return process_cpu(pid_); }
  std::string log_tail() const { return brimlet::netns::tail_of(log_, 20); }

 private:
  std::filesystem::path state_;
  std::string log_;
  Child child_;
  bool ready_ = false;
  pid_t pid_ = -1;
  double started_ = 0;
};

void print_row(const char* path, const Transfer& up, const Transfer& down, const Transfer* raw_up,
               const Transfer* raw_down) {
  auto share = [](const Transfer& t, const Transfer* raw) {
    return raw != nullptr && raw->mbit > 0 ? vorn::format("{}%", static_cast<int>(100 * t.mbit / raw->mbit + 0.5))
                                           : std::string("-");
  };
  auto per_gb = [](double seconds, const Transfer& t) {
    char buf[32];
    const double v = seconds < 0 || t.bytes <= 0 ? -1 : seconds / (t.bytes / 1e9);
    std::snprintf(buf, sizeof buf, v < 0 ? "-" : "%.2f", v);
    return std::string(buf);
  };
  std::printf("%-22s %10.1f %6s %9s %9s %12.1f %6s %9s %9s\n", path, up.mbit, share(up, raw_up).c_str(),
              per_gb(up.cpu_seconds, up).c_str(), per_gb(up.node_cpu_seconds, up).c_str(), down.mbit,
              share(down, raw_down).c_str(), per_gb(down.cpu_seconds, down).c_str(),
              per_gb(down.node_cpu_seconds, down).c_str());
  for (const Transfer* t : {&up, &down}) {
    if (!t->error.empty()) std::printf("    %s: %s\n", path, t->error.c_str());
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--raw-quic") return raw_quic_main(argv[2], argv[3], argv[4]);
  if (argc > 3 && std::string(argv[1]) == "--stamped-exec") return stamped_exec_main(argv);
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--seconds") o.seconds = std::stoi(v);
    else if (k == "--rate-mbit") o.rate_mbit = std::stod(v);
    else if (k == "--rtt-ms") o.rtt_ms = std::stoi(v);
    else if (k == "--log-level") o.log_level = v;
    else if (k == "--tunnel") o.tunnel = v;
  }
  if (auto why = vorn::ne::testing::Namespace::unavailable(); !why.empty() || !brimlet::netns::ok({"iperf3", "-v"})) {
    std::cout << "vornvpn_bench_tunnel_throughput: skipped (" << (why.empty() ? "iperf3 missing" : why) << ")\n";
    return 0;
  }
  vorn::oslog::configure({.syslog = false});
  vorn::ne::testing::Namespace cli("bcli"), net("bnet");
  const std::string id = std::to_string(::getpid());
  const std::string a = "vbt" + id + "a", b = "vbt" + id + "b";
  for (const auto& step : std::vector<std::vector<std::string>>{
           {"ip", "link", "add", a, "netns", cli.name(), "type", "veth", "peer", "name", b, "netns", net.name()},
           {"ip", "netns", "exec", cli.name(), "sysctl", "-qw", "net.ipv4.conf.all.rp_filter=2"},
           {"ip", "-n", cli.name(), "addr", "add", "10.75.0.2/24", "dev", a},
           {"ip", "-n", net.name(), "addr", "add", "10.75.0.1/24", "dev", b},
           {"ip", "-n", net.name(), "addr", "add", std::string(kServerIp) + "/24", "dev", b},
           {"ip", "-n", cli.name(), "link", "set", a, "up"},
           {"ip", "-n", net.name(), "link", "set", b, "up"},
           {"ip", "-n", cli.name(), "route", "add", "default", "via", kNodeIp}}) {
    if (!brimlet::netns::ok(step)) {
      std::cerr << "setup failed at " << step[3] << "\n";
      return 1;
    }
  }
  ::setenv("VORN_LOG_MONOTONIC", "1", 1);  // for the providers' start times
  const std::filesystem::path dir = brimlet::testing::scratch_dir();
  const std::filesystem::path etc = std::filesystem::path("/etc/netns") / cli.name();
  struct Cleanup {
    std::filesystem::path etc, dir;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(etc, ec);
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{etc, dir};

  auto& pki = vorn::peers::TestPki::process_pki();
  vorn::peers::LeafRequest leaf;
  leaf.ip_addresses = {kNodeIp};
  auto cert = pki.issue("bench-node", leaf);
  if (!cert) return std::cerr << cert.error() << "\n", 1;
  std::filesystem::create_directories(etc / "ssl" / "certs");
  if (!vorn::write_file_atomic(etc / "ssl" / "certs" / "ca-certificates.crt", pki.ca_pem(), 0644)) {
    return std::cerr << "cannot write the test CA for the namespace\n", 1;
  }
  // `ip netns exec` mounts this over /etc/resolv.conf, so the provider's DNS settings land
  // in the namespace's file and never in this machine's.
  if (!vorn::write_file_atomic(etc / "resolv.conf", std::string("nameserver ") + kNodeIp + "\n", 0644)) {
    return std::cerr << "cannot write the namespace's resolv.conf\n", 1;
  }
  const std::filesystem::path assets = dir / "assets";
  std::filesystem::create_directories(assets);
  std::filesystem::copy_file(brimlet::testing::country_mmdb(4), assets / "geo.mmdb",
                             std::filesystem::copy_options::overwrite_existing);
  brimlet::testing::write_file(assets / "site_cn_binary.dat", brimlet::testing::smart_records({"domestic.test"}));

  std::unique_ptr<vorn::peers::NodeServer> node;
  {
    vorn::ne::testing::Namespace::Enter inside(net);
    vorn::peers::NodeOptions n;
    n.quic.address = kNodeIp;
    n.quic.cert_file = cert->cert_file;
    n.quic.key_file = cert->key_file;
    n.quic.max_data = 256 << 20;
    n.quic.max_stream_data = 64 << 20;
    n.auth = kAuth;
    n.allowed_targets = {"1.2.3.0/24"};
    node = std::make_unique<vorn::peers::NodeServer>(n);
    if (auto r = node->start(); !r) return std::cerr << "node: " << r.error() << "\n", 1;
  }
  std::unique_ptr<vorn::peers::LossyRelay> relay;
  if (o.rtt_ms > 0) {
    vorn::ne::testing::Namespace::Enter inside(net);
    vorn::peers::Impairment path;
    path.delay = std::chrono::milliseconds(o.rtt_ms / 2);
    vorn::peers::RelayEndpoints ends = vorn::peers::RelayEndpoints::to(kNodeIp, node->port());
    ends.listen.ip = kNodeIp;
    ends.source.ip = kNodeIp;
    auto started = vorn::peers::LossyRelay::start(ends, path, path);
    if (!started) return std::cerr << "relay: " << started.error() << "\n", 1;
    relay = std::move(*started);
  }
  const int provider_node_port = relay ? relay->port() : node->port();
  Child iperf_server({"ip", "netns", "exec", net.name(), "iperf3", "-s", "-B", kServerIp, "-p",
                      std::to_string(kIperfPort)},
                     (dir / "iperf.log").string());
  if (!listening(net.name(), kServerIp, kIperfPort, 20s)) {
    return std::cerr << "iperf3 -s did not listen within 20 s:\n" << brimlet::netns::tail_of((dir / "iperf.log").string()), 1;
  }

  const auto rate = static_cast<std::int64_t>(o.rate_mbit * 1e6 / 8);
  std::printf("vornvpn_bench_tunnel_throughput: iperf3 %d s per direction after 1 s left out, Brutal rate %.0f "
              "Mbit/s (%lld bytes/s) up, the same announced for the download; veth, no bottleneck\n",
              o.seconds, o.rate_mbit, static_cast<long long>(rate));
  std::printf("CPU s/GB: the whole client process (the provider, or the raw QUIC forwarder); node s/GB: the test "
              "node, apart\n");
  std::printf("%-22s %10s %6s %9s %9s %12s %6s %9s %9s\n", "path", "up Mbit/s", "of raw", "CPU s/GB", "node s/GB",
              "down Mbit/s", "of raw", "CPU s/GB", "node s/GB");

  Transfer raw_up, raw_down;
  {
    if (!vorn::write_file_atomic(dir / "ca.pem", pki.ca_pem(), 0644)) return std::cerr << "cannot write ca.pem\n", 1;
    RawQuic raw(cli.name(), dir, provider_node_port, rate, dir / "ca.pem");
    if (raw.port() <= 0) {
      return std::cerr << "raw QUIC client did not come up:\n" << brimlet::netns::tail_of((dir / "raw-quic.log").string()), 1;
    }
    auto cpu = [&] { return raw.cpu(); };
    raw_up = iperf(cli.name(), "127.0.0.1", raw.port(), o.seconds, false, cpu);
    raw_down = iperf(cli.name(), "127.0.0.1", raw.port(), o.seconds, true, cpu);
    print_row("raw QUIC (no TUN)", raw_up, raw_down, nullptr, nullptr);
  }

  for (const char* mode : {"global", "smart"}) {
    const nlohmann::json options = {{"server_ip", kNodeIp},
                                    {"server_port", provider_node_port},
                                    {"auth", kAuth},
                                    {"cc_rx", rate},
                                    {"cc_tx", rate},
                                    {"mode", mode},
                                    {"remote_dns_servers_array", {kNodeIp}},
                                    {"remote_dns_servers", kNodeIp},
                                    {"log_level", o.log_level}};
    Provider provider(o.tunnel, cli.name(), dir, options, assets);
    if (!provider.ready()) {
      std::cerr << "vornvpn-tunnel did not come up:\n" << provider.log_tail();
      return 1;
    }
    const auto steps = provider.start_lines();
    if (!steps.empty()) {
      std::printf("%s: process start to tunnel ready %.0f ms (RTT to the node %d ms)\n", mode, steps.back().first,
                  o.rtt_ms);
      if (std::string(mode) == "global") {
        for (const auto& [ms, text] : steps) std::printf("  %7.1f ms  %s\n", ms, text.c_str());
      }
    }
    auto cpu = [&] { return provider.cpu(); };
    const Transfer up = iperf(cli.name(), kServerIp, kIperfPort, o.seconds, false, cpu);
    const Transfer down = iperf(cli.name(), kServerIp, kIperfPort, o.seconds, true, cpu);
    const bool tunnelled = std::string(mode) == "global";
    print_row(tunnelled ? "TUN + tunnel" : "TUN, direct (smart)", up, down, tunnelled ? &raw_up : nullptr,
              tunnelled ? &raw_down : nullptr);
    if (!up.error.empty() || !down.error.empty()) {
      std::printf("    the provider's log up to here:\n%s", provider.log_tail().c_str());
      std::fflush(stdout);
    }
  }
  return 0;
}
