/*
 * Measures online nodes with concurrent QUIC handshakes and picks a primary node from the results:
 * either the single fastest node, or the fastest member of the group with the lowest average
 * latency. The background task waits for a node list and for the mode to be on, then probes, sorts
 * and publishes each node's latency. It hands a decision to the connection loop by storing a
 * target, setting the switch-pending flag and requesting a reconnect, in that order. Each pass
 * ends by signalling the first-probe notification, then waits for the reprobe period or a network
 * change, whichever comes first.
 */
#include "fastest_mode.h"

#include <algorithm>
#include <asio/this_coro.hpp>
#include <map>

#include "brimlet/proxy/hysteria/client_state.h"
#include "client_config.h"
#include "node_link.h"
#include "shared_state.h"
#include "time_text.h"
#include "vorn/async/task.h"
#include "vorn/async/time.h"
#include "vorn/format.h"
#include "vorn/oslog/log.h"

namespace brimlet::hysteria::fastest_mode {

namespace {

constexpr const char* kTarget = "brimlet::hysteria::fastest";
constexpr const char* kProfileLabel = "正常";

// "name (ip) 75.0ms"
std::string node_text(const ProbeResult& r) {
  return vorn::format("{} ({}) {}ms", r.node.name(), r.node.ip(), ms_text(r.latency_ms));
}

// True if any node is both online and has tunnel settings, which is the same filter the task
// applies when it builds its probe list.
bool has_online_node(const std::vector<vorn::VpnNode>& nodes) {
  return std::any_of(nodes.begin(), nodes.end(),
                     [](const vorn::VpnNode& n) { return n.is_online() && n.has_hysteria(); });
}

// Groups successful results by group_key in first-seen order, keeps each group's fastest member
// and mean latency, then ranks the groups by mean. Failed results are ignored, so a group with
// only failures gets no score. Example: A at 40 and 60 ms averages 50, B at 45 ms averages 45, so
// B ranks first. On equal means the stable sort keeps first-seen order, which for latency-sorted
// input is the order of each group's fastest member.
std::vector<DatacenterScore> score_groups(const std::vector<ProbeResult>& results) {
  std::vector<DatacenterScore> scores;
  std::map<std::string, std::size_t> index;
  std::map<std::string, double> sums;
  for (const ProbeResult& r : results) {
    if (!r.ok()) continue;
    const std::string key = group_key(r.node);
    // emplace leaves an existing key untouched, so only a group's first result creates its score;
    // later ones reuse the stored slot.
    auto [it, fresh] = index.emplace(key, scores.size());
    if (fresh) scores.push_back(DatacenterScore{key, r, 0, 0});
    DatacenterScore& s = scores[it->second];
    // Strict less-than keeps the earlier member on a tie.
    if (r.latency_ms < s.representative.latency_ms) s.representative = r;
    sums[key] += r.latency_ms;
    ++s.members;
  }
  for (DatacenterScore& s : scores) s.avg_ms = sums[s.name] / static_cast<double>(s.members);
  std::stable_sort(scores.begin(), scores.end(),
                   [](const DatacenterScore& a, const DatacenterScore& b) { return a.avg_ms < b.avg_ms; });
  return scores;
}

// Relies on sorted input: the front is the fastest success, and a failed front means every probe
// failed. With no current target it switches to the best at once.
Decision decide_per_node(const std::vector<ProbeResult>& results, const ClusterPeer* current) {
  Decision d;
  if (results.empty() || !results.front().ok()) {
    d.lines.push_back("[Fastest] 所有节点均失败，跳过切换");
    return d;
  }
  const ProbeResult& best = results.front();
  if (!current) {
    d.switch_to = best;
    return d;
  }
  const ProbeResult* now = nullptr;
  // The current node is matched by IP; if it was not among the probed nodes, now stays null.
  for (const ProbeResult& r : results) {
    if (r.node.ip() == current->node.ip()) {
      now = &r;
      break;
    }
  }
  if (best.node.ip() == current->node.ip()) {
    d.lines.push_back(vorn::format("[Fastest] 不切换: 当前 {} 已是本轮最快", node_text(best)));
    return d;
  }
  // Switches when the current node has no usable measurement, or when the best beats it by the
  // factor. Example: a current node at 100 ms needs a best under 75 ms; a best at 80 ms keeps the
  // current node and logs the gap.
  if (!now || !now->ok() || best.latency_ms < now->latency_ms * kSwitchFactor) {
    d.switch_to = best;
    return d;
  }
  d.lines.push_back(vorn::format("[Fastest] 不切换: 差距不够 | 当前 {} | 最快 {} | 需要 <{}ms(当前×{})",
                                 node_text(*now), node_text(best), ms_text(now->latency_ms * kSwitchFactor),
                                 kSwitchFactor));
  return d;
}

Decision decide_per_group(const std::vector<ProbeResult>& results, const ClusterPeer* current) {
  Decision d;
  const std::vector<DatacenterScore> scores = score_groups(results);
  if (scores.empty()) {
    d.lines.push_back("[Fastest] 所有数据中心均无成功探测，跳过切换");
    return d;
  }
  std::string ranking;
  for (const DatacenterScore& s : scores) {
    if (!ranking.empty()) ranking += " | ";
    ranking += vorn::format("{}: avg {}ms ({}节点)", s.name, ms_text(s.avg_ms), s.members);
  }
  d.lines.push_back("[Fastest] 数据中心排名: " + ranking);
  const DatacenterScore& best = scores.front();
  if (current) {
    const std::string group = group_key(current->node);
    // The current group is recomputed from the current node; if that group has no successful probe
    // it has no score, and the code falls through to a switch.
    if (group == best.name) {
      d.lines.push_back(vorn::format("[Fastest] 不切换: 当前分组 {} 已是最佳 (avg {}ms, {}节点)", best.name,
                                     ms_text(best.avg_ms), best.members));
      return d;
    }
    for (const DatacenterScore& s : scores) {
      // Only the current group's score can stop the switch, and only when the best average is not
      // below that score times the factor; e.g. a current group at 80 ms needs a best under 60 ms.
      if (s.name != group || best.avg_ms < s.avg_ms * kSwitchFactor) continue;
      d.lines.push_back(vorn::format("[Fastest] 不切换: 差距不够 | 当前 {} avg {}ms | 最佳 {} avg {}ms | 需要 <{}ms",
                                     s.name, ms_text(s.avg_ms), best.name, ms_text(best.avg_ms),
                                     ms_text(s.avg_ms * kSwitchFactor)));
      return d;
    }
  }
  // The switch goes to the best group's fastest member.
  d.switch_to = best.representative;
  d.lines.push_back(vorn::format("[Fastest] 切换到最佳数据中心: {} (代表节点: {}, avg {}ms, {}节点)", best.name,
                                 best.representative.node.name(), ms_text(best.avg_ms), best.members));
  return d;
}

}  // namespace

// Falls back field by field on empty strings; nodes whose three fields are all empty share the
// empty key.
std::string group_key(const vorn::VpnNode& node) {
  if (!node.city().empty()) return node.city();
  if (!node.datacenter().empty()) return node.datacenter();
  return node.country_code();
}

void sort_results(std::vector<ProbeResult>& results) {
  std::stable_sort(results.begin(), results.end(), [](const ProbeResult& a, const ProbeResult& b) {
    // ok() decides first, so successes come before failures; for two failures the comparator is
    // false both ways, so the stable sort keeps them in probe order.
    if (a.ok() != b.ok()) return a.ok();
    return a.ok() && a.latency_ms < b.latency_ms;
  });
}

Decision decide(const std::vector<ProbeResult>& results, const ClusterPeer* current, bool cluster) {
  if (cluster) return decide_per_group(results, current);
  // The per-node path gets its switch line here; the per-group path writes its own.
  Decision d = decide_per_node(results, current);
  if (d.switch_to) {
    d.lines.push_back(vorn::format("[Fastest] 切换到最佳节点: {}", node_text(*d.switch_to)));
  }
  return d;
}

asio::awaitable<ProbeResult> probe_single_node(vorn::VpnNode node, ferrule::proto::ClientConfig config,
                                               const TunnelClientSettings& settings) {
  // Starts at -1 so every early return reports a failed probe.
  ProbeResult result{std::move(node), -1.0};
  const std::optional<SocketAddr> addr = tunnel_address(result.node);
  if (!addr) co_return result;
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto ep = open_endpoint(ex, *addr, /*slow=*/false, "{}");
  if (!ep) co_return result;
  ep->set_default_client_config(std::move(config));
  // The clock starts after the endpoint is opened and configured, so the latency covers only the
  // handshake.
  const auto start = vorn::async::Clock::now();
  auto conn = co_await handshake(*ep, *addr, result.node.ip(), settings.probe_timeout);
  if (!conn) co_return result;
  result.latency_ms = std::chrono::duration<double, std::milli>(vorn::async::Clock::now() - start).count();
  close_connection(*conn, "ping");
  VLOG_DEBUG(kTarget, "[Fastest] {} ({}): {}ms", result.node.name(), result.node.ip(), ms_text(result.latency_ms));
  co_return result;
}

asio::awaitable<std::vector<ProbeResult>> probe_all_nodes(std::vector<vorn::VpnNode> nodes,
                                                          ferrule::proto::ClientConfig config,
                                                          const TunnelClientSettings& settings) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  std::vector<vorn::async::JoinHandle<ProbeResult>> probes;
  std::vector<vorn::async::AbortOnDrop> guards;  // a pass that is given up gives up its probes
  // Every probe is spawned before any is joined, so they run side by side; joining in index order
  // keeps the results aligned with the nodes. Each probe gets a copy of its node, so nodes[i] is
  // still intact for the fallback below.
  for (vorn::VpnNode& node : nodes) {
    probes.push_back(vorn::async::spawn(ex, probe_single_node(node, config, settings), "fastest-probe"));
    guards.emplace_back(probes.back().abort_handle());
  }
  std::vector<ProbeResult> results;
  for (std::size_t i = 0; i < probes.size(); ++i) {
    auto r = co_await probes[i].join();
    // A probe task that ended without a value is recorded as a failure for its node.
    results.push_back(r ? std::move(*r) : ProbeResult{nodes[i], -1.0});
  }
  co_return results;
}

asio::awaitable<void> wait_for_online_nodes() {
  for (;;) {
    // Registered before the list is read: a list that arrives in between still wakes us.
    auto loaded = global_atomics::get_nodes_loaded_notify().notified();
    if (has_online_node(global_atomics::get_all_vpn_nodes())) co_return;
    co_await loaded.wait();
  }
}

asio::awaitable<void> wait_for_fastest_mode_enabled() {
  for (;;) {
    // Registered before the flag is read: turning it on in between still wakes us.
    auto enabled = global_atomics::get_fastest_mode_enable_notify().notified();
    if (global_atomics::fastest_mode()) co_return;
    co_await enabled.wait();
  }
}

// settings is held by reference for the task's whole life, so it must outlive this task, which
// never returns.
asio::awaitable<void> start_fastest_mode_task(const TunnelClientSettings& settings) {
  VLOG_INFO(kTarget, "[Fastest] 后台探测任务启动，等待节点数据就绪...");
  co_await wait_for_online_nodes();
  for (;;) {
    co_await wait_for_fastest_mode_enabled();
    std::vector<vorn::VpnNode> nodes;
    // The list is re-read and re-filtered on every pass; a pass that finds no usable node goes
    // back to waiting for the node list.
    for (const vorn::VpnNode& n : global_atomics::get_all_vpn_nodes()) {
      if (n.is_online() && n.has_hysteria()) nodes.push_back(n);
    }
    if (nodes.empty()) {
      VLOG_INFO(kTarget, "[Fastest] 无可用在线节点，等待节点数据更新...");
      co_await wait_for_online_nodes();
      continue;
    }
    VLOG_INFO(kTarget, "[Fastest] 开始探测 {} 个节点 ({}模式)...", nodes.size(), kProfileLabel);
    std::vector<ProbeResult> results;
    // If the probe config can't be built, results stay empty: an empty list is published, no
    // decision is made, and the first-probe notification still fires.
    if (auto config = create_probe_config(settings); !config) {
      VLOG_WARN(kTarget, "[Fastest] 创建探测配置失败: {}", config.error());
    } else {
      results = co_await probe_all_nodes(std::move(nodes), std::move(*config), settings);
    }
    sort_results(results);
    std::vector<std::pair<std::string, double>> stored;
    // Stored by node code in sorted order, with -1 for failed probes.
    for (const ProbeResult& r : results) stored.emplace_back(r.node.code(), r.ok() ? r.latency_ms : -1.0);
    global_atomics::set_probe_results(stored);

    if (!results.empty()) {
      const std::shared_ptr<const ClusterPeer> current = global_atomics::get_fastest_mode_target();
      Decision d = decide(results, current.get(), global_atomics::cluster_enabled());
      for (const std::string& line : d.lines) VLOG_INFO(kTarget, "{}", line);
      if (d.switch_to) {
        // A decision takes effect only if the chosen node yields a tunnel address; otherwise this
        // pass changes nothing.
        if (std::optional<SocketAddr> addr = tunnel_address(d.switch_to->node)) {
          global_atomics::set_fastest_mode_target(
              std::make_shared<const ClusterPeer>(ClusterPeer{d.switch_to->node, *addr}));
          // The flag is set before the reconnect is requested, so the connection loop, which takes
          // the flag at the start of its round, treats that round as a node switch.
          global_atomics::set_fastest_switch_pending();
          trigger_reconnect_reset_backoff();
        }
      }
    }
    // Fires after every pass, whether it switched or not; choose_primary's first wait ends on it.
    global_atomics::notify_first_probe_done();

    // Registered before the timed wait, so a change during the wait cuts it short; a true result
    // means the change came first.
    auto changed = global_atomics::get_network_change_notify().notified();
    if (co_await vorn::async::timeout(settings.reprobe_period, changed.wait())) {
      VLOG_INFO(kTarget, "[Fastest] 检测到网络切换，立即重测");
    }
  }
}

}  // namespace brimlet::hysteria::fastest_mode
