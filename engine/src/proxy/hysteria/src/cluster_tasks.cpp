// The tunnel client's cluster-mode tasks: the manager that retires and adds members when the
// node list changes, the probe of same-city nodes that may widen the cluster, and the
// reconnect of one member lost while others remain.
#include <algorithm>

#include "address_conv.h"
#include "brimlet/proxy/hysteria/client_state.h"
#include "client_config.h"
#include "cluster.h"
#include "fastest_mode.h"
#include "hysteria_client.h"
#include "node_link.h"
#include "shared_state.h"
#include "time_text.h"
#include "vorn/async/time.h"
#include "vorn/format.h"
#include "vorn/oslog/log.h"

namespace brimlet::hysteria {

namespace {

constexpr const char* kTarget = "brimlet::hysteria";
constexpr const char* kCityTarget = "brimlet::hysteria::city";

// Waits for the next change of the node list. The first pass goes on at once when a list is
// there already. Each registration comes before the list is read, so a change between the
// read and the wait is not lost.
class NodeListChanges {
 public:
  NodeListChanges() : next_(global_atomics::get_nodes_loaded_notify().notified()) {}
  asio::awaitable<void> next() {
    // On the first call with a list already loaded, the wait is skipped so the work runs once at
    // once; an empty list waits even on the first call.
    if (!first_ || global_atomics::get_all_vpn_nodes().empty()) co_await next_.wait();
    first_ = false;
    next_ = global_atomics::get_nodes_loaded_notify().notified();
  }

 private:
  bool first_ = true;
  vorn::async::Notify::Notified next_;
};

// Remote addresses are compared after from_quic, so IPv4-mapped peers still match the plain IPv4
// addresses of the node list.
bool has_address(const std::vector<ferrule::Connection>& pool, const SocketAddr& addr) {
  return std::any_of(pool.begin(), pool.end(),
                     [&](const ferrule::Connection& c) { return from_quic(c.remote_address()) == addr; });
}

}  // namespace

void HysteriaClient::start_cluster_tasks(const PrimaryNode& primary) {
  // Each of the two tasks waits on node-list changes of its own, and both run until
  // stop_cluster_tasks aborts them.
  cluster_manager_ = spawn(run_cluster_manager(primary), "cluster-manager");
  city_probe_ = spawn(run_city_probe(primary.addr), "city-probe");
}

void HysteriaClient::stop_cluster_tasks() {
  cluster_manager_.abort();
  city_probe_.abort();
}

asio::awaitable<void> HysteriaClient::run_cluster_manager(PrimaryNode primary) {
  NodeListChanges changes;
  for (;;) {
    co_await changes.next();
    co_await adjust_cluster(primary);
  }
}

asio::awaitable<void> HysteriaClient::adjust_cluster(const PrimaryNode& primary) {
  if (co_await pool_size() == 0) co_return;  // the connection loop owns that case
  // Desired members' names are cached by address, and each retired connection's name is forgotten
  // further down.
  const std::vector<ClusterPeer> desired = find_cluster_peers(primary.addr, primary.auth);
  for (const ClusterPeer& m : desired) {
    if (!m.node.name().empty()) global_atomics::cache_node_name(m.addr, m.node.name());
  }
  const auto wanted = [&](const SocketAddr& a) {
    return std::any_of(desired.begin(), desired.end(), [&](const ClusterPeer& m) { return m.addr == a; });
  };

  // The cluster flag only chooses the close reason and the log text; which connections are closed
  // is decided by `wanted` alone.
  const bool cluster = global_atomics::cluster_enabled();
  std::size_t retired = 0, remaining = 0;
  {
    // pool_ is rebuilt from the kept connections while the write lock is held, so no reader ever
    // sees a half-filtered pool.
    vorn::async::WriteGuard w = co_await pool_lock_.write();
    std::vector<ferrule::Connection> kept;
    for (ferrule::Connection& c : pool_) {
      const SocketAddr remote = from_quic(c.remote_address());
      if (wanted(remote)) {
        kept.push_back(std::move(c));
        continue;
      }
      global_atomics::add_close_reason(c.stable_id(), cluster ? "集群收缩" : "集群关闭");
      close_connection(c, cluster ? "node removed from cluster" : "cluster disabled force close");
      global_atomics::forget_node_name(remote);
      ++retired;
    }
    pool_ = std::move(kept);
    remaining = pool_.size();
  }
  if (retired > 0) VLOG_INFO(kTarget, "[Hysteria] 集群调整: 淘汰 {} 个多余节点, 剩余 {}", retired, remaining);
  // If no pooled connection was still wanted, the pool is now empty. The connection loop is asked
  // to reconnect instead of members being added here.
  if (remaining == 0) {
    trigger_reconnect();
    co_return;
  }

  std::vector<ClusterPeer> fresh;
  {
    vorn::async::ReadGuard r = co_await pool_lock_.read();
    for (const ClusterPeer& m : desired) {
      if (!has_address(pool_, m.addr)) fresh.push_back(m);
    }
  }
  if (fresh.empty()) co_return;
  VLOG_INFO(kTarget, "[Hysteria] 集群调整: 追加 {} 个新节点 {}", fresh.size(), peer_names(fresh));
  // `true`: the new links join an existing pool, so they use the smaller pooled windows.
  auto config = build_client_config(true, settings_);
  if (!config) {
    VLOG_WARN(kTarget, "[Hysteria] 集群调整: 构建配置失败: {}", config.error());
    co_return;
  }
  static constexpr MemberLines kLines{
      "[Hysteria] 集群调整: 任务异常: {}",
      "[Hysteria] 集群调整: {} ({}) 连接失败: {}",
      "[Hysteria] 集群调整: {} ({}) 连接成功, RTT={}",
  };
  MemberLinks connected = co_await connect_members(fresh, *config, kLines);
  std::size_t size = 0;
  {
    vorn::async::WriteGuard w = co_await pool_lock_.write();
    // The new links are added to the pool and hand_over is called under one write lock. The
    // monitors start only after that lock is released.
    for (const auto& [conn, peer] : connected.members()) pool_.push_back(conn);
    connected.hand_over();
    size = pool_.size();
  }
  for (const auto& [conn, peer] : connected.members()) start_connection_monitor(conn, peer);
  VLOG_INFO(kTarget, "[Hysteria] 集群调整完成: +{}, 当前 {} 个连接", connected.size(), size);
}

asio::awaitable<void> HysteriaClient::run_city_probe(SocketAddr primary) {
  NodeListChanges changes;
  for (;;) {
    co_await changes.next();
    // While cluster mode is off or fastest mode is on, no probing happens, but the loop still
    // waits on each later change.
    if (!global_atomics::cluster_enabled() || global_atomics::fastest_mode()) continue;
    const std::vector<vorn::VpnNode> nodes = global_atomics::get_all_vpn_nodes();
    const vorn::VpnNode* main = nullptr;
    for (const vorn::VpnNode& n : nodes) {
      if (tunnel_address(n) == primary) {
        main = &n;
        break;
      }
    }
    if (!main || main->city().empty()) continue;
    std::vector<vorn::VpnNode> others, probe_set;
    for (const vorn::VpnNode& n : nodes) {
      if (!is_candidate(n)) continue;
      // probe_set starts with the primary's own datacenter, which gives the baseline that
      // select_cluster_peers averages. `others` holds the same-city nodes that belong to other
      // datacenters.
      if (n.datacenter() == main->datacenter()) probe_set.push_back(n);
      if (n.city() == main->city() && n.datacenter() != main->datacenter()) others.push_back(n);
    }
    const bool all_measured = std::all_of(others.begin(), others.end(), [](const vorn::VpnNode& n) {
      return global_atomics::get_node_probe_ms(n.code()).has_value();
    });
    // A probe pass runs only when some node in `others` has no stored latency yet. Once every one
    // has a latency, later list changes trigger no probing.
    if (others.empty() || all_measured) continue;
    probe_set.insert(probe_set.end(), others.begin(), others.end());
    VLOG_INFO(kCityTarget, "[CityProbe] 开始探测 {} 个同城节点 ({})", probe_set.size(), main->city());
    auto config = create_probe_config(settings_);
    if (!config) {
      VLOG_WARN(kCityTarget, "[CityProbe] 创建探测配置失败: {}", config.error());
      continue;
    }
    const std::vector<fastest_mode::ProbeResult> results =
        co_await fastest_mode::probe_all_nodes(std::move(probe_set), std::move(*config), settings_);
    std::string text;
    std::vector<std::pair<std::string, double>> stored;
    for (const fastest_mode::ProbeResult& r : results) {
      if (!text.empty()) text += " | ";
      text += r.ok() ? vorn::format("{}: {}ms", r.node.name(), ms_text(r.latency_ms))
                     : vorn::format("{}: failed", r.node.name());
      // A failed probe is stored as -1, which select_cluster_peers treats as not measured.
      stored.emplace_back(r.node.code(), r.ok() ? r.latency_ms : -1.0);
    }
    VLOG_INFO(kCityTarget, "[CityProbe] 探测结果: {}", text);
    global_atomics::set_probe_results(stored);
    // The notification wakes the cluster manager, which can then widen the cluster using the new
    // latencies. This task's own wait wakes too and checks again which nodes still lack a latency.
    global_atomics::notify_nodes_loaded();
  }
}

void HysteriaClient::spawn_member_reconnect(ClusterPeer peer, std::uint64_t generation) {
  spawn(run_member_reconnect(std::move(peer), generation), "member-reconnect");
}

asio::awaitable<void> HysteriaClient::run_member_reconnect(ClusterPeer peer, std::uint64_t generation) {
  const std::string& name = peer.node.name();
  VLOG_INFO(kTarget, "[Hysteria] 集群成员 {} ({}) 断联，启动自动重连", name, peer.addr);
  for (std::uint32_t attempt = 1;; ++attempt) {
    // Every attempt sleeps first, so the first try happens one full delay after the loss.
    co_await vorn::async::sleep(settings_.member_reconnect_delay);
    // A changed generation means a global reconnect has rebuilt the pool, so this task stops and
    // leaves the member to that reconnect.
    if (global_atomics::connection_generation() != generation) {
      VLOG_INFO(kTarget, "[Hysteria] 全局重连已发生，停止单节点重连 {}", peer.addr);
      co_return;
    }
    const std::vector<vorn::VpnNode> nodes = global_atomics::get_all_vpn_nodes();
    const bool listed = std::any_of(nodes.begin(), nodes.end(), [&](const vorn::VpnNode& n) {
      // The member must still be listed as online with tunnel settings at the same address; if it
      // is not, retrying ends.
      return n.is_online() && n.has_hysteria() && tunnel_address(n) == peer.addr;
    });
    if (!listed) {
      VLOG_INFO(kTarget, "[Hysteria] 节点 {} 已下线，停止重连", peer.addr);
      co_return;
    }
    std::size_t pooled = 0;
    {
      vorn::async::ReadGuard r = co_await pool_lock_.read();
      if (has_address(pool_, peer.addr)) {
        VLOG_INFO(kTarget, "[Hysteria] 节点 {} 已被其他路径重连，停止", peer.addr);
        co_return;
      }
      pooled = pool_.size();
    }
    // An empty pool means the connection loop is rebuilding everything, so a lone member is not
    // added here.
    if (pooled == 0) {
      VLOG_INFO(kTarget, "[Hysteria] 连接池已空（全局重连中），停止单节点重连 {}", peer.addr);
      co_return;
    }
    // The pooled windows are used only when two or more links are already in the pool; with one
    // pooled link, this link gets the single-link windows.
    auto config = build_client_config(pooled > 1, settings_);
    // If the config cannot be built, the task ends without a retry.
    if (!config) co_return;
    auto conn = co_await connect_and_authenticate(*config, peer.addr, peer.auth(), config_.auth, settings_);
    if (!conn) {
      VLOG_WARN(kTarget, "[Hysteria] 集群成员 {} 重连失败 (第{}次): {}", name, attempt, conn.error());
      continue;
    }
    lifetime_.track(*conn);
    // The generation is checked again after the handshake, since a global reconnect may have
    // started while it ran. In that case the new link is closed instead of being pooled.
    if (global_atomics::connection_generation() != generation) {
      close_connection(*conn, "generation changed");
      co_return;
    }
    bool duplicate = false;
    {
      vorn::async::WriteGuard w = co_await pool_lock_.write();
      // The address is checked again under the write lock, because another path may have pooled it
      // since the read check. Doing the check and the push under one lock lets only one link per
      // address in through this path.
      duplicate = has_address(pool_, peer.addr);
      if (!duplicate) pool_.push_back(*conn);
    }
    if (duplicate) {
      close_connection(*conn, "duplicate");
      VLOG_INFO(kTarget, "[Hysteria] 节点 {} 已被其他路径重连，关闭多余连接", peer.addr);
      co_return;
    }
    VLOG_INFO(kTarget, "[Hysteria] 集群成员 {} ({}) 重连成功 (第{}次), RTT={}", name, peer.addr, attempt,
              debug_duration(conn->rtt()));
    start_connection_monitor(*conn, peer);
    co_return;
  }
}

}  // namespace brimlet::hysteria
