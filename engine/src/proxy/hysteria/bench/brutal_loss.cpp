// Goodput of the tunnel client's node link over a lossy bottleneck with a 50 ms round trip:
// a bulk upload and a bulk download through the client to a sink behind a test node, with
// the client's Brutal controller and, for comparison, Cubic. The cc column is the client's
// controller and so governs the upload only: the test node sends the download with its own
// congestion controller, so that column measures the node's, never ours.
//
//   client namespace  --veth, tbf 200 Mbit/s-->  node namespace: relay (25 ms each way) -> node
//                      nftables input drop N % on both sides        sink and source on loopback
//
// Run as root in the release build: hysteria_bench_brutal_loss [--seconds 5] [--rate-mbit 150]
// [--bottleneck-mbit 200] [--delay-ms 25] [--loss 0,1,2,5,10]. Everything it makes carries the
// process id and is removed at the end.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/this_coro.hpp>
#include <atomic>
#include <cstdio>
#include <future>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "brimlet/proxy/hysteria/client_state.h"
#include "hysteria_client.h"
#include "netns/netns_topology.h"
#include "vorn/async/runtime.h"
#include "vorn/async/time.h"
#include "vorn/peers/test_pki.h"

using namespace std::chrono_literals;
using brimlet::netns::Child;
using brimlet::netns::ok;
using Clock = std::chrono::steady_clock;

namespace {

// These are the command-line settings. The defaults give a 5 s window per direction, a 150 Mbit/s
// Brutal target under a 200 Mbit/s bottleneck, a relay delay of 25 ms each way, and five loss
// levels.
struct Options {
  int seconds = 5;
  double rate_mbit = 150;
  double bottleneck_mbit = 200;
  int delay_ms = 25;
  std::vector<int> losses = {0, 1, 2, 5, 10};
};

// Both addresses share one /24 on the veth. The node address is also written into the test
// certificate, so the client can verify the node by its IP.
constexpr const char* kClientIp = "10.201.0.1";
constexpr const char* kNodeIp = "10.201.0.2";
constexpr auto kWarmUp = 1s;  // not counted: the first window while the link fills

// The two namespaces, the veth between them with its bottleneck, and the drop rules.
class Bench {
 public:
  // The process id goes into every name so that parallel runs do not collide. For example, pid
  // 12345 gives the interfaces vb12345c and vb12345n, which stay under the kernel's 15-character
  // limit for interface names.
  Bench() {
    const std::string id = std::to_string(::getpid());
    client_ns_ = "vbc" + id;
    node_ns_ = "vbn" + id;
    client_if_ = "vb" + id + "c";
    node_if_ = "vb" + id + "n";
  }
  // Deleting a namespace also removes the veth end, the qdisc and the nftables table inside it.
  // Failures are ignored, so a setup that only half finished still gets cleaned up.
  ~Bench() {
    for (const auto& ns : {client_ns_, node_ns_}) ok({"ip", "netns", "del", ns});
  }

  // Returns an empty string on success, or a message naming the first step that failed. The
  // namespaces must exist before the veth pair is created straight into them. Because tbf shapes
  // egress, each side limits its own direction to the bottleneck rate.
  std::string up(const Options& o) {
    for (const auto& ns : {client_ns_, node_ns_}) {
      if (!ok({"ip", "netns", "add", ns})) return "ip netns add " + ns + " failed";
      if (!ok({"ip", "-n", ns, "link", "set", "lo", "up"})) return "lo up failed";
    }
    // The rate is truncated to whole Mbit; for example, 200.7 becomes "200mbit".
    const std::string rate = std::to_string(static_cast<int>(o.bottleneck_mbit)) + "mbit";
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "link", "add", client_if_, "netns", client_ns_, "type", "veth", "peer", "name", node_if_,
         "netns", node_ns_},
        {"ip", "-n", client_ns_, "addr", "add", std::string(kClientIp) + "/24", "dev", client_if_},
        {"ip", "-n", node_ns_, "addr", "add", std::string(kNodeIp) + "/24", "dev", node_if_},
        {"ip", "-n", client_ns_, "link", "set", client_if_, "up"},
        {"ip", "-n", node_ns_, "link", "set", node_if_, "up"},
        {"ip", "netns", "exec", client_ns_, "tc", "qdisc", "add", "dev", client_if_, "root", "tbf", "rate", rate,
         "burst", "256kb", "latency", "20ms"},
        {"ip", "netns", "exec", node_ns_, "tc", "qdisc", "add", "dev", node_if_, "root", "tbf", "rate", rate,
         "burst", "256kb", "latency", "20ms"},
    };
    for (const auto& s : steps) {
      if (!ok(s)) return "failed: " + join(s);
    }
    // Each side gets an empty input chain whose policy is accept; set_loss fills it in later.
    for (const auto& [ns, dev] : {std::pair{client_ns_, client_if_}, std::pair{node_ns_, node_if_}}) {
      if (!nft(ns, "add table inet vbench") ||
          !nft(ns, "add chain inet vbench input { type filter hook input priority 0 ; policy accept ; }")) {
        return "nftables failed in " + ns;
      }
    }
    return "";
  }

  // N % of what arrives over the veth is dropped, on both sides; the counters start at 0.
  bool set_loss(int percent) {
    // Flushing first means a new loss level replaces the old rule, and the recreated rule starts
    // its counter at 0. At 0 % the chain is left empty. The rule matches only packets arriving on
    // the veth, so loopback traffic in the node namespace (relay to node, node to sink) is never
    // dropped.
    for (const auto& [ns, dev] : {std::pair{client_ns_, client_if_}, std::pair{node_ns_, node_if_}}) {
      if (!nft(ns, "flush chain inet vbench input")) return false;
      if (percent > 0 && !nft(ns, "add rule inet vbench input iifname \"" + dev + "\" numgen random mod 100 < " +
                                      std::to_string(percent) + " counter drop")) {
        return false;
      }
    }
    return true;
  }

  // Packets dropped so far: {into the node's side, into the client's side}.
  std::pair<std::uint64_t, std::uint64_t> drops() const { return {dropped(node_ns_), dropped(client_ns_)}; }

  const std::string& client_ns() const { return client_ns_; }
  const std::string& node_ns() const { return node_ns_; }

 private:
  static std::string join(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += s + " ";
    return out;
  }
  // The command is passed to nft inside single quotes through sh -c, so braces and semicolons
  // reach nft as one argument. The command itself must therefore contain no single quote.
  static bool nft(const std::string& ns, const std::string& command) {
    return brimlet::netns::run({"ip", "netns", "exec", ns, "sh", "-c", "nft '" + command + "'"}).status == 0;
  }
  // Parses the first "packets N" in the chain listing, which is the drop rule's counter; the 8
  // skips the text "packets ". With no rule, as at 0 %, there is no counter and the result is 0.
  static std::uint64_t dropped(const std::string& ns) {
    auto r = brimlet::netns::run({"ip", "netns", "exec", ns, "nft", "list", "chain", "inet", "vbench", "input"});
    const auto at = r.out.find("packets ");
    if (at == std::string::npos) return 0;
    return std::stoull(r.out.substr(at + 8));
  }

  std::string client_ns_, node_ns_, client_if_, node_if_;
};

// Moves the calling thread into a named network namespace.
bool enter_netns(const std::string& ns) {
  // This is the path where ip netns add places named namespaces. setns moves only the calling
  // thread, not the whole process.
  const int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool done = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return done;
}

int listen_loopback(std::uint16_t* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(fd, 8) != 0) return -1;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  *port = ntohs(sa.sin_port);
  return fd;
}

// Goodput over the measuring window [first byte + warm-up, + window], in bytes per second.
class Meter {
 public:
  explicit Meter(Clock::duration window) : window_(window) {}
  // The first call sets the start time. The first call at or after start plus warm-up records
  // (time, total) as from_, and the first call at or after from_ plus the window records to_.
  // Because the ends fall on arrival times, the span can be longer than the window. For example,
  // from at 1.02 s and to at 6.05 s divides the bytes between them by 5.03 s.
  void add(std::size_t n) {
    const auto now = Clock::now();
    if (!start_) start_ = now;
    total_ += n;
    if (!from_ && now >= *start_ + kWarmUp) from_ = std::pair{now, total_};
    if (from_ && !to_ && now >= from_->first + window_) to_ = std::pair{now, total_};
  }
  bool done() const { return to_.has_value(); }
  // Returns 0 if the window never closed, for example when the stream ended early.
  double rate() const {
    if (!from_ || !to_) return 0;
    const double s = std::chrono::duration<double>(to_->first - from_->first).count();
    return static_cast<double>(to_->second - from_->second) / s;
  }

 private:
  Clock::duration window_;
  std::optional<Clock::time_point> start_;
  std::uint64_t total_ = 0;
  std::optional<std::pair<Clock::time_point, std::uint64_t>> from_, to_;
};

// Behind the node: a sink that measures what arrives and a source that sends until the
// client goes, each for one connection at a time.
struct Servers {
  // Both ports are filled in by the server thread and are valid only once start has returned true.
  std::uint16_t sink_port = 0, source_port = 0;
  std::thread thread;
  // This is set once per sink connection. measure swaps in a fresh promise after each upload,
  // because a promise can only be set once.
  std::promise<double> sink_rate;
  // The flag is checked after each poll, which waits at most 200 ms, so the destructor's join
  // waits for that plus any connection still being served.
  std::atomic<bool> stop{false};
  int sink_fd = -1, source_fd = -1;

  // The thread enters the node namespace, so its loopback listeners are reachable from the node
  // there. ready is captured by reference; this works only because start waits for it, and the
  // thread sets it before serve begins.
  bool start(const std::string& ns, Clock::duration window) {
    std::promise<bool> ready;
    auto ready_f = ready.get_future();
    thread = std::thread([this, ns, window, &ready] {
      if (!enter_netns(ns)) return ready.set_value(false);
      sink_fd = listen_loopback(&sink_port);
      source_fd = listen_loopback(&source_port);
      ready.set_value(sink_fd >= 0 && source_fd >= 0);
      serve(window);
    });
    return ready_f.get();
  }
  // Connections are served one at a time on this thread: the sink reads until end of stream, and
  // the source writes until send fails. While one connection runs, the other listener waits.
  void serve(Clock::duration window) {
    std::vector<char> buf(1 << 20);
    while (!stop) {
      pollfd p[2] = {{sink_fd, POLLIN, 0}, {source_fd, POLLIN, 0}};
      if (::poll(p, 2, 200) <= 0) continue;
      if (p[0].revents & POLLIN) {
        const int fd = ::accept4(sink_fd, nullptr, nullptr, SOCK_CLOEXEC);
        Meter meter(window);
        for (ssize_t n; (n = ::recv(fd, buf.data(), buf.size(), 0)) > 0;) meter.add(static_cast<std::size_t>(n));
        ::close(fd);
        // The upload rate goes to measure, which must replace the promise before the next sink
        // connection arrives.
        sink_rate.set_value(meter.rate());
      }
      if (p[1].revents & POLLIN) {
        const int fd = ::accept4(source_fd, nullptr, nullptr, SOCK_CLOEXEC);
        // MSG_NOSIGNAL turns a closed peer into a send error instead of a SIGPIPE that would end
        // the process.
        while (::send(fd, buf.data(), buf.size(), MSG_NOSIGNAL) > 0) {
        }
        ::close(fd);
      }
    }
  }
  // The stop flag is set and the thread joined before the listeners are closed, so the thread
  // never polls a closed descriptor.
  ~Servers() {
    stop = true;
    if (thread.joinable()) thread.join();
    for (int fd : {sink_fd, source_fd}) {
      if (fd >= 0) ::close(fd);
    }
  }
};

struct Result {
  double up = 0, down = 0;  // bytes per second
};

// One client connection serves both directions, and they run one after the other so they never
// compete for the link. Any failure throws, and main then prints zeros for the run.
asio::awaitable<Result> measure(brimlet::TunnelSettings config, brimlet::hysteria::TunnelClientSettings settings,
                                Servers& servers, Clock::duration window) {
  using namespace brimlet::hysteria;
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto made = HysteriaClient::create(config, asio::ip::make_address(config.server), ex, settings);
  if (!made) throw std::runtime_error(made.error());
  std::shared_ptr<HysteriaClient> client = *made;
  co_await client->connect();
  Result result;
  const asio::ip::address loopback = asio::ip::make_address("127.0.0.1");

  // Upload: as fast as the link takes it, a little longer than the sink measures.
  std::future<double> sink = servers.sink_rate.get_future();
  {
    auto s = co_await client->tcp_connect(brimlet::SocksAddr(loopback, servers.sink_port));
    if (!s) throw std::runtime_error("upload: " + s.error());
    auto block = std::make_shared<std::vector<std::uint8_t>>(64 * 1024, 0x5a);
    // The writer keeps going 500 ms past warm-up plus window, so the sink closes its window while
    // data is still flowing. The sink reports only after finish ends the stream. Polling the
    // future with a 20 ms sleep, instead of blocking on it, keeps the runtime's single thread
    // driving the connection.
    const auto end = Clock::now() + kWarmUp + window + 500ms;
    while (Clock::now() < end) {
      auto w = co_await s->send.write_chunk(ferrule::proto::Bytes(block, *block));
      if (!w) throw std::runtime_error("upload write: " + w.error().to_string());
    }
    (void)s->send.finish();
    (void)s->recv.stop(ferrule::VarInt::from_u32(0));
    while (sink.wait_for(0s) != std::future_status::ready) co_await vorn::async::sleep(20ms);
    result.up = sink.get();
  }
  // The old promise was consumed by get, so the next upload needs a new one.
  servers.sink_rate = std::promise<double>();

  // Download: the source sends until the stream goes.
  {
    auto s = co_await client->tcp_connect(brimlet::SocksAddr(loopback, servers.source_port));
    if (!s) throw std::runtime_error("download: " + s.error());
    // This meter runs on the client side, and reading stops as soon as its window closes. The
    // stream then goes out of scope, and the source's send fails.
    Meter meter(window);
    while (!meter.done()) {
      auto chunk = co_await s->recv.read_chunk(64 * 1024);
      // An error, or an end of stream before the window closes, aborts the run.
      if (!chunk || !*chunk) throw std::runtime_error("download ended early");
      meter.add((*chunk)->bytes.size());
    }
    result.down = meter.rate();
  }
  co_await client->shutdown();
  co_return result;
}

// For example, 18,750,000 bytes per second is 150 Mbit/s.
double mbit(double bytes_per_second) { return bytes_per_second * 8 / 1e6; }

}  // namespace

int main(int argc, char** argv) {
  Options o;
  // Arguments are read in pairs. Unknown keys are skipped, a trailing key without a value is
  // ignored, and a non-numeric value throws from stoi or stod.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--seconds") o.seconds = std::stoi(v);
    else if (k == "--rate-mbit") o.rate_mbit = std::stod(v);
    else if (k == "--bottleneck-mbit") o.bottleneck_mbit = std::stod(v);
    else if (k == "--delay-ms") o.delay_ms = std::stoi(v);
    else if (k == "--loss") {
      o.losses.clear();
      std::stringstream ss(v);
      // For example, --loss 0,5 gives the list {0, 5}.
      for (std::string p; std::getline(ss, p, ',');) o.losses.push_back(std::stoi(p));
    }
  }
  // A run without root or nft reports a skip with exit code 0 instead of failing.
  if (::geteuid() != 0 || !ok({"nft", "--version"})) {
    std::cout << "hysteria_bench_brutal_loss: skipped (needs root and nftables)\n";
    return 0;
  }

  Bench bench;
  if (std::string e = bench.up(o); !e.empty()) {
    std::cerr << "setup: " << e << "\n";
    return 1;
  }
  auto pki = vorn::peers::TestPki::create();
  if (!pki) return std::cerr << pki.error() << "\n", 1;
  vorn::peers::LeafRequest leaf;
  leaf.ip_addresses = {kNodeIp};
  // The certificate carries the node's veth IP, which is the address the client dials.
  auto cert = pki->issue("bench-node", leaf);
  if (!cert) return std::cerr << cert.error() << "\n", 1;

  const std::string log = std::filesystem::temp_directory_path() / ("vbench-" + std::to_string(::getpid()) + ".log");
  // The node listens only on loopback in its namespace, so the client can reach it only through
  // the relay. Its READY line is followed by the port, which substr(11) cuts out after the 11
  // characters of "READY port=".
  Child node({"ip", "netns", "exec", bench.node_ns(), VORN_PEER_NODE, "--address", "127.0.0.1", "--cert",
              cert->cert_file, "--key", cert->key_file, "--max-data", std::to_string(256 << 20),
              "--max-stream-data", std::to_string(64 << 20)},
             log);
  auto node_ready = node.wait_line("READY port=", 10s);
  if (!node_ready) return std::cerr << "node did not start\n" << brimlet::netns::tail_of(log), 1;
  const std::string node_port = node_ready->substr(11);
  // The relay listens on the veth address with a kernel-chosen port and adds the delay in each
  // direction. Every packet therefore crosses both the drop rules and the round-trip delay.
  Child relay({"ip", "netns", "exec", bench.node_ns(), VORN_PEER_RELAY, "--server", "127.0.0.1:" + node_port,
               "--listen", std::string(kNodeIp) + ":0", "--delay", std::to_string(o.delay_ms)},
              log);
  auto relay_ready = relay.wait_line("READY port=", 10s);
  if (!relay_ready) return std::cerr << "relay did not start\n" << brimlet::netns::tail_of(log), 1;

  const Clock::duration window = std::chrono::seconds(o.seconds);
  Servers servers;
  // The servers start in the node namespace before this thread leaves for the client namespace.
  // Being declared after node and relay, they are destroyed before them.
  if (!servers.start(bench.node_ns(), window)) return std::cerr << "servers did not start\n", 1;
  if (!enter_netns(bench.client_ns())) return std::cerr << "cannot enter the client namespace\n", 1;

  brimlet::TunnelSettings config;
  config.server = kNodeIp;
  config.port = static_cast<std::uint32_t>(std::stoi(relay_ready->substr(11)));
  // Mbit/s is converted to bytes per second; for example, 150 gives 18,750,000. The same value is
  // used for both send and receive.
  const auto rate = static_cast<std::int64_t>(o.rate_mbit * 1e6 / 8);
  config.cc_tx = rate;
  config.cc_rx = rate;
  brimlet::hysteria::TunnelClientSettings settings;
  settings.verifier = *brimlet::hysteria::NodeCertificateVerifier::with_roots(pki->ca_pem());

  std::printf("hysteria_bench_brutal_loss: bottleneck %.0f Mbit/s (tbf), RTT %d ms (relay), Brutal rate %.0f "
              "Mbit/s, %d s per direction\n",
              o.bottleneck_mbit, 2 * o.delay_ms, o.rate_mbit, o.seconds);
  std::printf("upload: sent by our client with the cc below; download: sent by the test node with the node's own "
              "congestion controller, not ours\n");
  std::printf("%-5s %-7s %12s %14s %8s %16s  %s\n", "loss", "cc", "rate Mbit/s", "upload Mbit/s", "of rate",
              "download Mbit/s", "dropped (into node/into client)");
  for (int loss : o.losses) {
    for (auto cc : {brimlet::hysteria::TunnelClientSettings::Congestion::kBrutal,
                    brimlet::hysteria::TunnelClientSettings::Congestion::kCubic}) {
      // The rule is reset before every run, so the drop counters cover only that run.
      if (!bench.set_loss(loss)) return std::cerr << "nft rule failed\n", 1;
      settings.node_congestion = cc;
      const bool brutal = cc == brimlet::hysteria::TunnelClientSettings::Congestion::kBrutal;
      Result r;
      try {
        // Each run gets a fresh runtime. If a run fails, r stays at zero and its row is still
        // printed.
        vorn::async::CurrentThreadRuntime rt;
        r = rt.block_on(measure(config, settings, servers, window));
      } catch (const std::exception& e) {
        std::cerr << "run failed: " << e.what() << "\n";
      }
      const auto [to_node, to_client] = bench.drops();
      // The "of rate" column is upload divided by the Brutal rate; for example, 120 out of 150
      // Mbit/s shows 80.0%.
      std::printf("%3d%%  %-7s %12.1f %14.1f %7.1f%% %16.1f  %llu/%llu\n", loss, brutal ? "brutal" : "cubic",
                  o.rate_mbit, mbit(r.up), 100 * mbit(r.up) / o.rate_mbit, mbit(r.down),
                  static_cast<unsigned long long>(to_node), static_cast<unsigned long long>(to_client));
      std::fflush(stdout);
    }
  }
  return 0;
}
