/*
 * Keeps a pool of authenticated QUIC connections to a primary node (and, in cluster mode, its
 * peers) and opens tunnel streams on it. A connection loop handles reconnect requests one at a
 * time: it empties the pool, retires or closes the old connections, backs off, picks the primary,
 * connects all members concurrently, publishes the ones that succeeded and starts one monitor per
 * pooled connection. Monitors and stream requests remove dead connections, and a pool left empty
 * requests a full reconnect. The pool is read and written only under pool_lock_, and every task is
 * spawned through spawn(), which needs the client to be owned by a shared_ptr, as create() makes
 * it.
 */
#include "hysteria_client.h"

#include <algorithm>
#include <asio/this_coro.hpp>

#include "address_conv.h"
#include "brimlet/proxy/hysteria/client_state.h"
#include "brimlet/runtime.h"
#include "client_config.h"
#include "cluster.h"
#include "fastest_mode.h"
#include "node_link.h"
#include "shared_state.h"
#include "stream_header.h"
#include "time_text.h"
#include "vorn/async/time.h"
#include "vorn/format.h"
#include "vorn/oslog/log.h"

namespace brimlet::hysteria {

namespace {

constexpr const char* kTarget = "brimlet::hysteria";
constexpr const char* kEngineTarget = "brimlet::runtime";
constexpr const char* kProfile = "normal";
// open_bi_stream tries up to kOpenAttempts connections, and request_stream tries up to
// kConnectAttempts streams, each of which may take kOpenAttempts connections, so one request makes
// at most 6 opens.
constexpr int kOpenAttempts = 3;
constexpr int kConnectAttempts = 2;

// Keeps the client alive while one of its member coroutines runs as a task.
asio::awaitable<void> holding(std::shared_ptr<HysteriaClient> self, asio::awaitable<void> body) {
  co_await std::move(body);
  (void)self;
}

// Saturating subtraction: 5 minus 9 gives 0, so a counter past its limit reads as blocked instead
// of wrapping around.
std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// Connections are compared by stable_id because the pool and each monitor hold their own
// Connection values for one connection.
bool same_connection(const ferrule::Connection& a, const ferrule::Connection& b) {
  return a.stable_id() == b.stable_id();
}

}  // namespace

// Checks in a fixed order: a closed connection first, then connection-level flow control, then the
// local send window; it reports stream-level flow control only when both still have room. Example:
// max_data=1000 and data_sent=1000 give fc_remain 0 and the connection-level text.
std::string stall_diagnosis(const ferrule::Connection& conn) {
  if (auto reason = conn.close_reason()) return vorn::format("连接已关闭 ({})", *reason);
  const ferrule::ConnectionStats st = conn.stats();
  const std::uint64_t fc_remain = sat_sub(st.max_data, st.data_sent);
  const std::uint64_t sw_remain = sat_sub(st.send_window, st.unacked);
  if (fc_remain == 0) {
    return vorn::format("连接级流控阻塞 (max_data={} data_sent={})", st.max_data, st.data_sent);
  }
  if (sw_remain == 0) {
    return vorn::format("本地发送窗口阻塞 (unacked={} send_window={})", st.unacked, st.send_window);
  }
  return vorn::format("流级别流控阻塞 (fc_remain={} sw_remain={} cwnd={} inflight={})", fc_remain,
                      sw_remain, st.path.cwnd, st.in_flight);
}

HysteriaClient::HysteriaClient(const TunnelSettings& config, SocketAddr server,
                               asio::any_io_executor ex, TunnelClientSettings settings,
                               ReconnectReceiver reconnect_rx, ReconnectReceiver api_reconnect_rx)
    : config_(config),
      server_(std::move(server)),
      settings_(std::move(settings)),
      lifetime_(std::move(ex)),
      reconnect_rx_(std::move(reconnect_rx)),
      api_(std::make_shared<SimpleVornQuicClient>(config.api_endpoint, config.device_id,
                                                  std::move(api_reconnect_rx), settings_, lifetime_)) {}

vorn::async::AbortHandle HysteriaClient::spawn(asio::awaitable<void> body, std::string name) {
  // Every task holds a shared_ptr to the client for as long as it runs; shared_from_this requires
  // that the client is already owned by a shared_ptr.
  return lifetime_.spawn(holding(shared_from_this(), std::move(body)), std::move(name));
}

vorn::Result<std::shared_ptr<HysteriaClient>, std::string> HysteriaClient::create(
    const TunnelSettings& config, const asio::ip::address& server, const asio::any_io_executor& ex,
    TunnelClientSettings settings) {
  if (!settings.verifier) settings.verifier = NodeCertificateVerifier::system_read_ahead();
  global_atomics::set_cc_rx_rate(config.cc_rx);
  // A negative cc_tx is clamped to 0 before the unsigned cast, so -5 becomes 0. Two channels split
  // reconnect requests: the tunnel receiver goes to this client's connection loop and the API
  // receiver to the API client, while both senders are installed.
  global_atomics::set_brutal_upload_rate(static_cast<std::uint64_t>(std::max<std::int64_t>(config.cc_tx, 0)));
  auto [tx, rx] = vorn::async::unbounded_channel<ReconnectRequest>();
  install_tunnel_reconnect_sender(std::move(tx));
  auto [api_tx, api_rx] = vorn::async::unbounded_channel<ReconnectRequest>();
  install_api_reconnect_sender(std::move(api_tx));
  return std::make_shared<HysteriaClient>(config, SocketAddr(server, static_cast<std::uint16_t>(config.port)),
                                          ex, std::move(settings), std::move(rx), std::move(api_rx));
}

asio::awaitable<void> HysteriaClient::activate() {
  // A reconnect request is issued before the API loop is spawned, so that loop's first wait has a
  // request to find.
  simple_vorn_quic_client::api_trigger_reconnect();
  spawn(api_->run_connection_loop(), "api-loop");
  spawn(api_->run_node_list_task(), "api-node-list");
  co_return;
}

asio::awaitable<void> HysteriaClient::run_fastest_mode() {
  spawn(fastest_mode::start_fastest_mode_task(settings_), "fastest-mode");
  co_return;
}

asio::awaitable<void> HysteriaClient::connect() {
  // As in activate, a request is issued before the loop starts. The receiver can be taken only
  // once: a second connect finds it gone, logs an error and returns without starting a second
  // loop.
  trigger_reconnect();
  std::optional<ReconnectReceiver> rx;
  {
    std::lock_guard lock(rx_mutex_);
    rx = std::exchange(reconnect_rx_, std::nullopt);
  }
  if (!rx) {
    VLOG_ERROR(kTarget, "reconnect_rx already taken");
    co_return;
  }
  spawn(run_connection_loop(std::move(*rx)), "hysteria-loop");
}

asio::awaitable<void> HysteriaClient::shutdown() {
  VLOG_INFO(kTarget, "[Hysteria] 关闭隧道客户端");
  co_await lifetime_.stop();
}

// ---- The connection loop ------------------------------------------------------------------

asio::awaitable<void> HysteriaClient::run_connection_loop(ReconnectReceiver rx) {
  VLOG_INFO(kTarget, "[Hysteria] 连接管理循环启动 (集群模式, 信号驱动, 零轮询)");
  ReconnectSchedule schedule(std::move(rx), "[Hysteria]", settings_.backoff_unit);
  while (co_await schedule.next_request()) {
    stop_cluster_tasks();
    // Each round first stops the cluster tasks and advances the connection generation; monitors
    // pass the current generation to member reconnects.
    global_atomics::advance_connection_generation();
    // The fastest-mode task sets this flag just before it requests a reconnect; taking it clears
    // it, so only this round counts as a node switch.
    const bool node_switch = global_atomics::take_fastest_switch_pending();
    std::vector<ferrule::Connection> old;
    {
      vorn::async::WriteGuard w = co_await pool_lock_.write();
      // The pool is swapped out under the write lock before anything is closed, so open_bi_stream
      // can no longer pick an old connection.
      old = std::exchange(pool_, {});
    }
    for (const ferrule::Connection& c : old) {
      // A close reason is recorded for each old connection, so its monitor logs a retirement
      // instead of starting a reconnect.
      global_atomics::add_close_reason(c.stable_id(), node_switch ? "节点切换" : "重连");
    }
    if (!old.empty()) {
      // On a node switch, old connections stay up for up to switch_grace so that streams still on
      // them can finish; on a plain reconnect they are closed at once.
      if (node_switch) {
        VLOG_INFO(kTarget, "[Hysteria] 节点切换，{} 个旧连接保持存活 (最多{}s)...", old.size(),
                  seconds_text(settings_.switch_grace));
        for (ferrule::Connection& c : old) {
          spawn(close_after_grace(std::move(c)), "switch-grace");
        }
      } else {
        VLOG_INFO(kTarget, "[Hysteria] 收到重连信号，关闭 {} 个连接", old.size());
        for (const ferrule::Connection& c : old) close_connection(c, "reconnect requested");
      }
    }

    // The delay comes from the schedule, which succeeded() and failed() update below.
    co_await schedule.back_off();
    const PrimaryNode primary = co_await choose_primary(schedule.receiver());
    const auto start = vorn::async::Clock::now();
    switch (co_await connect_pool(primary)) {
      case PoolOutcome::kConnected:
        schedule.succeeded();
        break;
      // With no config, another request is queued without counting a failure; a real failure is
      // counted, its next delay is logged, and then a request is queued again.
      case PoolOutcome::kNoSettings:
        trigger_reconnect();
        break;
      case PoolOutcome::kFailed: {
        const Duration next = schedule.failed();
        VLOG_WARN(kTarget, "[Hysteria] 连接失败 ({}ms), 下次: {}s", elapsed_ms(start), seconds_text(next));
        trigger_reconnect();
        break;
      }
    }
  }
}

asio::awaitable<PrimaryNode> HysteriaClient::choose_primary(ReconnectReceiver& rx) {
  // Without fastest mode the configured server and auth are used; a target's own auth wins when it
  // has one.
  const PrimaryNode configured{server_, {}, config_.auth};
  if (!global_atomics::fastest_mode()) co_return configured;
  const auto from_target = [&](const ClusterPeer& t) {
    return PrimaryNode{t.addr, t.node.name(), t.auth().value_or(config_.auth)};
  };
  if (std::shared_ptr<const ClusterPeer> target = global_atomics::get_fastest_mode_target()) {
    VLOG_INFO(kTarget, "[Hysteria] Fastest 模式：主节点 {} ({})", target->addr, target->node.name());
    co_return from_target(*target);
  }
  VLOG_INFO(kTarget, "[Hysteria] Fastest 模式已启用，等待首次探测结果...");
  // Reached only while no target exists: waits up to first_probe_wait for the first probe pass.
  // That pass may have requested a reconnect and set the switch flag; both are discarded because
  // this connect already uses its result, and otherwise a second round would follow at once.
  auto woke = co_await vorn::async::timeout(settings_.first_probe_wait,
                                            global_atomics::get_first_probe_done_notify().wait());
  // The first pass's own reconnect request is this very connect.
  (void)drain_queued(rx);
  (void)global_atomics::take_fastest_switch_pending();
  if (std::shared_ptr<const ClusterPeer> target = global_atomics::get_fastest_mode_target()) {
    VLOG_INFO(kTarget, "[Hysteria] Fastest 探测完成: {} ({})", target->addr, target->node.name());
    co_return from_target(*target);
  }
  // woke means the probe finished but chose no target; otherwise the wait timed out.
  VLOG_WARN(kTarget, "[Hysteria] Fastest 探测{}，使用默认节点",
            woke ? std::string("无可用节点") : vorn::format("超时 ({}s)", seconds_text(settings_.first_probe_wait)));
  co_return configured;
}

asio::awaitable<HysteriaClient::PoolOutcome> HysteriaClient::connect_pool(const PrimaryNode& primary) {
  const std::vector<ClusterPeer> members = find_cluster_peers(primary.addr, primary.auth);
  // More than one member means cluster mode, which selects the client config and the logging. With
  // a single member the per-member success line is dropped (nullptr) and one summary line is
  // logged instead.
  const bool multi = members.size() > 1;
  if (multi) {
    VLOG_INFO(kTarget, "[Hysteria] 集群发现 {} 个同机房节点: {} ({})", members.size(), peer_names(members),
              kProfile);
  }
  auto config = build_client_config(multi, settings_);
  if (!config) {
    VLOG_WARN(kTarget, "[Hysteria] 构建 {} 配置失败: {}", kProfile, config.error());
    co_return PoolOutcome::kNoSettings;
  }

  const auto start = vorn::async::Clock::now();
  static constexpr MemberLines kLines{
      "[Hysteria] 连接任务异常: {}",
      "[Hysteria] 集群节点 {} ({}) 连接失败: {}",
      "[Hysteria] 集群节点 {} ({}) 连接+认证成功, RTT={}",
  };
  MemberLinks connected =
      co_await connect_members(members, *config, multi ? kLines : MemberLines{kLines.task_failed, kLines.failed, nullptr});
  const std::int64_t ms = elapsed_ms(start);
  if (connected.empty()) co_return PoolOutcome::kFailed;
  if (multi) {
    VLOG_INFO(kTarget, "[Hysteria] 集群就绪: {}/{} 个节点连接成功 [{}ms, {}]", connected.size(),
              members.size(), ms, kProfile);
  } else {
    VLOG_INFO(kTarget, "[Hysteria] QUIC 连接建立并认证成功 [{}ms, {}]", ms, kProfile);
  }
  // Node names are recached from the new members; a member with an empty name leaves its address
  // uncached.
  global_atomics::clear_node_names();
  std::vector<ferrule::Connection> fresh;
  for (const auto& [conn, peer] : connected.members()) {
    if (!peer.node.name().empty()) {
      global_atomics::cache_node_name(from_quic(conn.remote_address()), peer.node.name());
    }
    fresh.push_back(conn);
  }
  {
    vorn::async::WriteGuard w = co_await pool_lock_.write();
    // The new pool replaces whatever is there, and hand_over runs under the same write lock.
    pool_ = std::move(fresh);
    connected.hand_over();
  }
  // Only pooled connections are watched: one closed because its round was given up is no
  // member whose loss means anything.
  for (const auto& [conn, peer] : connected.members()) start_connection_monitor(conn, peer);
  // Wakes open_bi_stream callers waiting on an empty pool; they registered before they read it.
  global_atomics::get_pool_ready_notify().notify_waiters();
  // The sender is taken once, so only the first successful round reports the first connection.
  if (std::optional<FirstConnectedSender> first = take_first_connected_sender()) {
    VLOG_INFO(kEngineTarget, "[Brimlet] Hysteria 首次连接成功");
    (void)first->send({});
  }
  start_cluster_tasks(primary);
  co_return PoolOutcome::kConnected;
}

asio::awaitable<MemberLinks> HysteriaClient::connect_members(const std::vector<ClusterPeer>& members,
                                                             const ferrule::proto::ClientConfig& config,
                                                             const MemberLines& lines) {
  // Every attempt is spawned before any is joined, so members connect concurrently, and joining in
  // member order pairs each result with its member. A join error means the task itself failed and
  // an inner error means connect or authentication failed; both skip the member. Each success is
  // tracked by lifetime_ before it is added.
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  // Declared before the tasks' guards: a round given up aborts the attempts still running
  // first, then closes what the finished ones made.
  MemberLinks connected;
  std::vector<vorn::async::JoinHandle<MemberLinks::Connected>> tasks;
  // A caller that is given up (a reconnect, the client's stop) gives up the attempts with it.
  std::vector<vorn::async::AbortOnDrop> guards;
  for (const ClusterPeer& m : members) {
    tasks.push_back(vorn::async::spawn(
        ex, connected.adopting(connect_and_authenticate(config, m.addr, m.auth(), config_.auth, settings_)),
        "hysteria-member-connect"));
    guards.emplace_back(tasks.back().abort_handle());
  }
  for (std::size_t i = 0; i < members.size(); ++i) {
    const ClusterPeer& m = members[i];
    auto joined = co_await tasks[i].join();
    if (!joined) {
      VLOG_WARN(kTarget, lines.task_failed, joined.error().message());
      continue;
    }
    if (!*joined) {
      VLOG_WARN(kTarget, lines.failed, m.node.name(), m.addr, joined->error());
      continue;
    }
    ferrule::Connection conn = std::move(**joined);
    lifetime_.track(conn);
    if (lines.connected) VLOG_INFO(kTarget, lines.connected, m.node.name(), m.addr, debug_duration(conn.rtt()));
    connected.add(std::move(conn), m);
  }
  co_return std::move(connected);
}

asio::awaitable<void> HysteriaClient::close_after_grace(ferrule::Connection conn) {
  // timeout yields nothing if switch_grace passes before the connection closes by itself; only
  // then is it closed here.
  auto closed = co_await vorn::async::timeout(settings_.switch_grace, conn.closed());
  if (!closed) close_connection(conn, "graceful timeout");
}

// ---- Connection monitors ------------------------------------------------------------------

void HysteriaClient::start_connection_monitor(ferrule::Connection conn, ClusterPeer peer) {
  spawn(monitor_connection(std::move(conn), std::move(peer)), "hysteria-monitor");
}

asio::awaitable<void> HysteriaClient::monitor_connection(ferrule::Connection conn, ClusterPeer peer) {
  // The remote address is read before the wait, while the connection is still open.
  const SocketAddr remote = from_quic(conn.remote_address());
  const ferrule::ConnectionError error = co_await conn.closed();
  // The client's stop closed it: nothing to report, nothing to reconnect.
  if (lifetime_.stopping()) co_return;
  const std::string error_text = error.to_string();
  // Consumes the reason the connection loop recorded, if any. The pool entry is removed either
  // way, and the count left decides what follows: a retired connection is only logged, losing the
  // last one triggers a full reconnect, and any other loss reconnects just this member.
  std::optional<std::string> reason = global_atomics::take_close_reason(conn.stable_id());
  std::size_t remaining = 0;
  {
    vorn::async::WriteGuard w = co_await pool_lock_.write();
    std::erase_if(pool_, [&](const ferrule::Connection& c) { return same_connection(c, conn); });
    remaining = pool_.size();
  }
  // The name falls back from the peer's node name to a lookup by address, then to the IP text.
  std::string name = peer.node.name();
  if (name.empty()) name = resolve_node_name(remote);
  if (name.empty()) name = remote.ip.to_string();

  if (reason) {
    VLOG_INFO(kTarget, "[Hysteria] 连接淘汰 [{}], 原因: {}, {}", name, *reason, error_text);
    co_return;
  }
  if (remaining == 0) {
    VLOG_WARN(kTarget, "[Hysteria] 连接关闭 [{}]: {} -> 触发全局重连", name, error_text);
    trigger_reconnect();
    co_return;
  }
  VLOG_WARN(kTarget, "[Hysteria] 连接关闭 [{}]: {} -> 启动单节点重连", name, error_text);
  spawn_member_reconnect(std::move(peer), global_atomics::connection_generation());
}

// ---- The pool -----------------------------------------------------------------------------

std::string HysteriaClient::resolve_node_name(const SocketAddr& addr) const {
  // A nonempty cached name wins. Otherwise the node list is scanned and the first node whose
  // tunnel address matches decides: its name is cached and returned. A matching node with an empty
  // name, or no match at all, yields an empty string, which is not cached.
  if (std::optional<std::string> cached = global_atomics::cached_node_name(addr);
      cached && !cached->empty()) {
    return *cached;
  }
  for (const vorn::VpnNode& node : global_atomics::get_all_vpn_nodes()) {
    if (tunnel_address(node) != addr) continue;
    if (node.name().empty()) return {};
    global_atomics::cache_node_name(addr, node.name());
    return node.name();
  }
  return {};
}

std::pair<ferrule::Connection, std::string> HysteriaClient::pick_connection(
    const std::vector<ferrule::Connection>& pool) const {
  // Round robin over a global counter; the pool must not be empty, since the modulus would be
  // zero. Example: counter 7 over 3 connections picks index 1.
  const std::size_t index = global_atomics::next_conn_index() % pool.size();
  const ferrule::Connection& conn = pool[index];
  return {conn, resolve_node_name(from_quic(conn.remote_address()))};
}

asio::awaitable<void> HysteriaClient::remove_dead_connection(const ferrule::Connection& conn) {
  bool empty = false;
  {
    vorn::async::WriteGuard w = co_await pool_lock_.write();
    std::erase_if(pool_, [&](const ferrule::Connection& c) { return same_connection(c, conn); });
    empty = pool_.empty();
  }
  // A reconnect follows whenever the pool is empty after the erase, even if this connection had
  // already been removed.
  if (empty) trigger_reconnect();
}

asio::awaitable<std::size_t> HysteriaClient::pool_size() const {
  vorn::async::ReadGuard r = co_await pool_lock_.read();
  co_return pool_.size();
}

std::vector<ClusterPeer> HysteriaClient::find_cluster_peers(const SocketAddr& primary,
                                                            const std::string& auth) const {
  ClusterChoice choice = select_cluster_peers(
      global_atomics::get_all_vpn_nodes(), primary, auth, global_atomics::cluster_enabled(),
      global_atomics::get_node_probe_ms, settings_.shuffle_seed.value_or(clock_seed()));
  if (choice.widening_line) VLOG_INFO(kTarget, "{}", *choice.widening_line);
  return std::move(choice.members);
}

asio::awaitable<vorn::Result<OpenedStream, std::string>> HysteriaClient::open_bi_stream() {
  std::string last_error = "连接不可用";
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    std::optional<std::pair<ferrule::Connection, std::string>> picked;
    {
      // Registered before the pool is read: a pool that comes up in between still wakes us.
      auto ready = global_atomics::get_pool_ready_notify().notified();
      {
        vorn::async::ReadGuard r = co_await pool_lock_.read();
        if (!pool_.empty()) picked = pick_connection(pool_);
      }
      // Only the first attempt waits on an empty pool, for up to first_pool_wait. On a later
      // attempt an empty pool means earlier failures drained it, and the last error is returned.
      if (!picked) {
        if (attempt > 0) co_return vorn::err("连接池已空, 上次错误: " + last_error);
        (void)co_await vorn::async::timeout(settings_.first_pool_wait, ready.wait());
        vorn::async::ReadGuard r = co_await pool_lock_.read();
        if (pool_.empty()) co_return vorn::err(std::string("连接仍不可用"));
        picked = pick_connection(pool_);
      }
    }
    auto& [conn, name] = *picked;
    const auto start = vorn::async::Clock::now();
    // An empty outer result is a timeout and an inner error is a failed open; either way the
    // connection is closed, dropped from the pool, and another one is tried.
    auto opened = co_await vorn::async::timeout(settings_.open_bi_timeout, conn.open_bi());
    if (opened && *opened) {
      co_return OpenedStream{std::move((*opened)->first), std::move((*opened)->second), conn, name};
    }
    if (!opened) {
      const ferrule::ConnectionStats st = conn.stats();
      VLOG_WARN(kTarget,
                "[Hysteria] open_bi 超时 [{}] {}s | RTT={} cwnd={} inflight={} lost={} | fc_remain={} "
                "cc_remain={} (max_data={} data_sent={} unacked={})",
                name, seconds_text(settings_.open_bi_timeout), debug_duration(st.path.rtt), st.path.cwnd,
                st.in_flight, st.path.lost_packets, sat_sub(st.max_data, st.data_sent),
                sat_sub(st.send_window, st.unacked), st.max_data, st.data_sent, st.unacked);
      close_connection(conn, "open_bi timeout");
      last_error = vorn::format("[{}] open_bi 超时 ({}s)", name, seconds_text(settings_.open_bi_timeout));
    } else {
      const std::string error = (*opened).error().to_string();
      VLOG_WARN(kTarget, "[Hysteria] open_bi 失败 [{}] ({}): {}", name,
                debug_duration(vorn::async::Clock::now() - start), error);
      close_connection(conn, "open_bi failed");
      last_error = vorn::format("[{}] {}", name, error);
    }
    co_await remove_dead_connection(conn);
    if (attempt + 1 < kOpenAttempts) {
      VLOG_INFO(kTarget, "[Hysteria] open_bi 重试 ({}/{}), 剩余 {} 个连接", attempt + 1, kOpenAttempts,
                co_await pool_size());
    }
  }
  // Reached after kOpenAttempts failures, carrying the text of the last one.
  co_return vorn::err(std::move(last_error));
}

// ---- Stream requests ----------------------------------------------------------------------

asio::awaitable<vorn::Result<void, std::string>> HysteriaClient::write_header(
    OpenedStream& s, std::vector<std::uint8_t> header, std::string_view timeout_text) {
  auto written = co_await vorn::async::timeout(settings_.header_write_timeout,
                                               s.send.write_all(std::span<const std::uint8_t>(header)));
  if (!written) {
    // timeout_text is given the timeout in seconds and the stall diagnosis of the stream's
    // connection, so a stuck header write reports which limit blocked it.
    co_return vorn::err(vorn::format(timeout_text, seconds_text(settings_.header_write_timeout),
                                     stall_diagnosis(s.conn)));
  }
  if (!*written) co_return vorn::err(written->error().to_string());
  co_return vorn::Result<void, std::string>();
}

asio::awaitable<vorn::Result<OpenedStream, std::string>> HysteriaClient::request_stream(
    const StreamRequest& kind, const SocksAddr& destination) {
  const std::string address = destination_text(destination);
  std::string last_error;
  for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
    auto opened = co_await open_bi_stream();
    // A failed open returns at once, since open_bi_stream already retried. Only a failed header
    // write is retried, on a fresh stream, after its connection has been closed and removed.
    if (!opened) co_return vorn::err(std::move(opened).error());
    auto written = co_await write_header(*opened, request_header(kind.type, address), kind.timeout_text);
    if (written) co_return std::move(*opened);
    const std::string error = kind.describe(written.error());
    VLOG_WARN(kTarget, kind.failure_log, opened->node_name, error);
    close_connection(opened->conn, kind.close_reason);
    co_await remove_dead_connection(opened->conn);
    last_error = kind.last_error(opened->node_name, error);
    if (attempt + 1 < kConnectAttempts) {
      VLOG_INFO(kTarget, kind.retry_log, attempt + 1, kConnectAttempts, co_await pool_size());
    }
  }
  co_return vorn::err(std::move(last_error));
}

asio::awaitable<vorn::Result<OpenedStream, std::string>> HysteriaClient::tcp_connect(
    const SocksAddr& destination) {
  static const StreamRequest kTcp{
      kTcpRequest,
      "TCP Fast Open 隧道写入超时 ({}s): {}",
      [](const std::string& e) {
        // rfind at position 0 is a prefix test: the timeout text already starts with "TCP Fast
        // Open" and is kept as it is, while any other error gets the TFO prefix.
        return e.rfind("TCP Fast Open", 0) == 0 ? e : "TCP Fast Open 隧道请求发送失败: " + e;
      },
      "[Hysteria] TFO 失败 [{}]: {}",
      "TFO failed",
      [](const std::string& node, const std::string& e) { return vorn::format("[{}] {}", node, e); },
      "[Hysteria] tcp_connect 重试 ({}/{}), 剩余 {} 个连接",
  };
  return request_stream(kTcp, destination);
}

asio::awaitable<vorn::Result<OpenedStream, std::string>> HysteriaClient::udp_connect(
    const SocksAddr& destination) {
  // UDP errors pass through unchanged, and the final error leaves out the node name.
  static const StreamRequest kUdp{
      kUdpRequest,
      "写入超时 ({}s): {}",
      [](const std::string& e) { return e; },
      "[Hysteria] UDP 初始化写入失败 [{}]: {}",
      "UDP init write failed",
      [](const std::string&, const std::string& e) { return "UDP初始化消息发送失败: " + e; },
      "[Hysteria] udp_connect 重试 ({}/{}), 剩余 {} 个连接",
  };
  return request_stream(kUdp, destination);
}

}  // namespace brimlet::hysteria
