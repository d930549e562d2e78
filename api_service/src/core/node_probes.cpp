// Node latency probes: the time to a completed QUIC handshake with each node's tunnel
// endpoint, gathered in two phases and pushed to the UI as annotated node lists.
#include <asio/this_coro.hpp>
#include <algorithm>
#include <set>
#include <vector>

#include "core/probe_config.h"
#include "core/vorn_api.h"
#include "ferrule/endpoint.h"
#include "text.h"
#include "vorn/async/channel.h"
#include "vorn/async/semaphore.h"
#include "vorn/async/time.h"
#include "vorn/oslog/log.h"

namespace vorn::api {

namespace {

constexpr const char* kLog = "ping";
using Clock = std::chrono::steady_clock;
using ferrule::proto::SocketAddr;

// One probe's outcome, sent over the run's channel. An empty latency means the handshake failed,
// timed out, or never started because the run had ended.
struct ProbeResult {
  std::string address;
  std::optional<double> latency_ms;
};

// A distinct tunnel address with the port from its hysteria settings, not yet range-checked.
struct Target {
  std::string address;
  std::int32_t port;
};

std::int64_t monotonic_ns() {
  // Never 0, which means "no run yet".
  return std::max<std::int64_t>(1, Clock::now().time_since_epoch().count());
}

void close_endpoint(ferrule::Endpoint& endpoint) { endpoint.close(ferrule::VarInt::from_u32(0), {}); }

std::span<const std::uint8_t> text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Clears the run flag when the run ends, however it ends.
struct RunFlag {
  std::atomic<bool>& flag;
  ~RunFlag() { flag.store(false); }
};

}  // namespace

// Times one handshake on a fresh client endpoint bound to the wildcard address of the target's
// family. Every failure, including an unparsable address or hitting limit, yields nullopt rather
// than an error.
asio::awaitable<std::optional<double>> VornAPI::ping_node(std::string address, std::int32_t port,
                                                          ferrule::proto::ClientConfig config,
                                                          std::chrono::milliseconds limit) {
  // A port the node cannot listen on fails without sending anything.
  if (port < 1 || port > 65535) co_return std::nullopt;
  std::error_code ec;
  const asio::ip::address ip = asio::ip::make_address(address, ec);
  if (ec) co_return std::nullopt;
  const auto p = static_cast<std::uint16_t>(port);
  const SocketAddr target = ip.is_v4() ? SocketAddr::v4(ip.to_v4().to_bytes(), p) : SocketAddr::v6(ip.to_v6().to_bytes(), p);
  const SocketAddr local = ip.is_v4() ? SocketAddr::v4({0, 0, 0, 0}, 0) : SocketAddr::v6({}, 0);

  auto ex = co_await asio::this_coro::executor;
  auto endpoint = ferrule::Endpoint::client_with_udp_config(ex, local, /*slow=*/false);
  if (!endpoint) {
    VLOG_WARN(kLog, "[ping] {} 创建 Endpoint 失败: {}", address, endpoint.error());
    co_return std::nullopt;
  }
  endpoint->set_default_client_config(std::move(config));
  // The clock starts before connect, so the time covers connection setup as well as the handshake
  // round trips.
  const auto started = Clock::now();
  auto connecting = endpoint->connect(target, address);
  if (!connecting) {
    VLOG_WARN(kLog, "[ping] {} connect 调用失败: {}", address, connecting.error());
    close_endpoint(*endpoint);
    co_return std::nullopt;
  }
  // The outer result is empty when limit elapses first; the inner result carries the handshake's
  // own failure.
  auto done = co_await async::timeout(limit, std::move(*connecting).wait());
  if (!done) {
    close_endpoint(*endpoint);
    co_return std::nullopt;
  }
  if (!*done) {
    VLOG_DEBUG(kLog, "[ping] {} 连接失败: {}", address, done->error());
    close_endpoint(*endpoint);
    co_return std::nullopt;
  }
  // Taken before the close calls, so teardown is not counted; fractions are kept, so a 12.7 ms
  // handshake reports 12.7.
  const double latency = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  done->value().close(ferrule::VarInt::from_u32(0), text_bytes("ping"));
  endpoint->close(ferrule::VarInt::from_u32(0), text_bytes("done"));
  co_return latency;
}

// Starts a run over the last stored node list unless a run is already going or the previous run
// ended within the cool-down. During the cool-down the UIs get the stored list, annotated with the
// cached results, instead.
asio::awaitable<void> VornAPI::request_speed_test() {
  // One run at a time: a UI that asks again while a run is going gets that run's lists.
  if (probing_.exchange(true)) {
    VLOG_DEBUG(kLog, "[ping] 探测进行中，忽略本次请求");
    co_return;
  }
  // Declared right after the exchange, so every return below clears the flag.
  RunFlag running{probing_};
  const std::int64_t last = last_ping_.load();
  // 0 means no run has finished since start or since a network change, so the cool-down check is
  // skipped.
  if (last != 0) {
    const auto elapsed = std::chrono::nanoseconds(monotonic_ns() - last);
    if (elapsed < settings_.probe.cool_down) {
      VLOG_INFO(kLog, "[ping] CD 中，跳过（距上次 {}ms）",
                std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
      if (auto nodes = last_nodes()) broadcast(*nodes);
      co_return;
    }
  }
  auto nodes = last_nodes();
  if (!nodes) co_return;
  VLOG_DEBUG(kLog, "[ping] 用户请求探测...");
  co_await ping_nodes(std::move(*nodes));
  // Stamped when the run ends, so the cool-down counts from complete results.
  last_ping_.store(monotonic_ns());
}

// Probes every distinct tunnel address concurrently and records each result as it arrives. If
// results are still missing when the first phase ends, the UIs get an interim list. At the run's
// end, unreported addresses are recorded as failed, a summary is logged and the final list is
// broadcast.
asio::awaitable<void> VornAPI::ping_nodes(VpnNodesResponse list) {
  std::map<std::string, std::string> names;
  std::vector<Target> targets;
  std::set<std::string> seen;
  std::vector<const std::string*> countries;
  for (const auto& [country, group] : list.nodes_by_country()) countries.push_back(&country);
  // Countries are visited in name order, so the first occurrence of an address, which fixes its
  // port, does not depend on the map's order.
  std::sort(countries.begin(), countries.end(), [](auto* a, auto* b) { return *a < *b; });
  for (const std::string* country : countries) {
    for (const VpnNode& node : list.nodes_by_country().at(*country).nodes()) {
      names[node.ip()] = node.name();
      // An address listed under several countries is probed only once.
      if (node.has_hysteria() && seen.insert(node.ip()).second) targets.push_back({node.ip(), node.hysteria().port()});
    }
  }
  const std::size_t n = targets.size();
  VLOG_DEBUG(kLog, "[ping] 开始探测 {} 个节点", n);
  if (n == 0) {
    VLOG_WARN(kLog, "[ping] 未找到任何 Hysteria 节点，跳过");
    co_return;
  }
  auto config = make_probe_config(settings_.probe);
  if (!config) {
    VLOG_WARN(kLog, "[ping] 创建 ping 配置失败: {}", config.error());
    co_return;
  }
  auto name_of = [&](const std::string& address) {
    auto it = names.find(address);
    return it == names.end() || it->second.empty() ? std::string("?") : it->second;
  };

  const auto started = Clock::now();
  const auto run_end = started + settings_.probe.second_phase;
  // The channel holds up to n results, one per probe.
  auto [tx, rx] = async::channel<ProbeResult>(n);
  // Probes in flight are bounded (sockets, handshakes); the rest start as slots free, and
  // none outlives the run by more than its own limit.
  auto slots = std::make_shared<async::Semaphore>(settings_.probe.max_in_flight);
  auto probe = [](std::shared_ptr<async::Semaphore> slots, Target target, ferrule::proto::ClientConfig config,
                  std::chrono::milliseconds limit, Clock::time_point run_end,
                  async::Sender<ProbeResult> results) -> asio::awaitable<void> {
    auto permit = co_await slots->acquire();
    // A probe that gets its slot after run_end sends nothing and reports a failure. Otherwise its
    // limit shrinks to the time left: a handshake_limit of 3000 ms with 800 ms left gives 800 ms.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(run_end - Clock::now());
    std::optional<double> latency;
    if (left.count() > 0) latency = co_await ping_node(target.address, target.port, config, std::min(limit, left));
    // Named, not a temporary of the co_await expression: g++ 12 mishandles those.
    ProbeResult result{target.address, latency};
    (void)co_await results.send(std::move(result));
  };
  for (const Target& target : targets) {
    async::spawn(executor_, probe(slots, target, *config, settings_.probe.handshake_limit, run_end, tx), "probe");
  }
  { auto drop = std::move(tx); }

  std::set<std::string> reported;
  const Clock::time_point deadlines[] = {started + settings_.probe.first_phase, run_end};
  // Phase 1 waits until first_phase after the start, and phase 2 until run_end. The loop stops
  // early once all n addresses have reported or the channel has closed.
  for (int phase = 1; phase <= 2 && reported.size() < n; ++phase) {
    bool closed = false;
    while (reported.size() < n) {
      auto got = co_await async::timeout_at(deadlines[phase - 1], rx.recv());
      // This phase's deadline has passed; move on with what has been recorded so far.
      if (!got) break;
      if (!*got) {
        closed = true;
        break;
      }
      ProbeResult& r = **got;
      reported.insert(r.address);
      if (r.latency_ms) {
        VLOG_DEBUG(kLog, "[ping] {} {} -- {}ms", r.address, name_of(r.address), latency_text(*r.latency_ms));
      } else {
        VLOG_DEBUG(kLog, "[ping] {} {} -- 失败", r.address, name_of(r.address));
      }
      // A failure is cached as -1, which is_result reads as failed.
      record_ping(r.address, r.latency_ms.value_or(-1.0));
    }
    if (closed || reported.size() == n) break;
    VLOG_DEBUG(kLog, "[ping] 阶段{}: {}/{} 完成", phase, reported.size(), n);
    broadcast(list);
  }
  rx.close();  // results still on their way are discarded
  for (const Target& target : targets) {
    if (reported.count(target.address)) continue;
    VLOG_DEBUG(kLog, "[ping] {} {} -- 超时", target.address, name_of(target.address));
    // Overwrites any older cached value, so the final list shows a timed-out node as failed.
    record_ping(target.address, -1.0);
  }
  log_summary(names);
  broadcast(list);
}

// Logs the whole cache, not only this run's addresses. Measured entries come first in ascending
// latency, then failures in address order. Scores are computed the same way as the UI's.
void VornAPI::log_summary(const std::map<std::string, std::string>& names) const {
  std::vector<std::pair<std::string, double>> entries;
  for (const auto& [address, latency] : ping_snapshot()) entries.emplace_back(address, latency);
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const bool ra = is_result(a.second);
    const bool rb = is_result(b.second);
    if (ra != rb) return ra;
    return ra && a.second < b.second;
  });
  const std::size_t ok = static_cast<std::size_t>(
      std::count_if(entries.begin(), entries.end(), [](const auto& e) { return is_result(e.second); }));
  const auto [min, max] = min_max_connect_times(ping_snapshot());
  if (ok > 0) {
    VLOG_INFO(kLog, "[ping] ===== 探测结果 ({} 成功, {} 失败, {}~{}ms) =====", ok, entries.size() - ok,
              latency_text(min), latency_text(max));
  } else {
    VLOG_INFO(kLog, "[ping] ===== 探测结果 (全部失败) =====");
  }
  for (const auto& [address, latency] : entries) {
    auto it = names.find(address);
    const std::string name = it == names.end() || it->second.empty() ? "?" : it->second;
    if (is_result(latency)) {
      VLOG_DEBUG(kLog, "[ping]   {} {} {}分  ({}ms)", pad_right(address, 18), pad_right(name, 28),
                 score(latency, min, max), latency_text(latency));
    } else {
      VLOG_DEBUG(kLog, "[ping]   {} {} 0分  (失败)", pad_right(address, 18), pad_right(name, 28));
    }
  }
}

}  // namespace vorn::api
