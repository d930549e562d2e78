/*
 * Implements the core object: startup and shutdown of its tasks, request sending with one retry,
 * the push and reconnection handlers, and the mutex-guarded state shared with the probe code.
 * Pushes from the link update the stored node list and are fanned out on three broadcast channels.
 * Every node list sent to the UIs passes through broadcast, which annotates it from the latency
 * cache. start subscribes to the link before starting it, and shutdown aborts the tasks before
 * shutting down the link.
 */
#include "core/vorn_api.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "vorn/format.h"
#include "vorn/oslog/log.h"
#include "vorn/wire/message_type.h"

namespace vorn::api {

namespace {

constexpr const char* kLog = "vorn-api";

// Truncates toward zero and clamps to int32: 12.9 gives 12, a failure's -1 stays -1, NaN gives 0,
// and +inf gives the int32 maximum.
std::int32_t to_ping_ms(double latency_ms) {
  if (std::isnan(latency_ms)) return 0;
  constexpr double lo = std::numeric_limits<std::int32_t>::min();
  constexpr double hi = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(std::clamp(std::trunc(latency_ms), lo, hi));
}

// Countries in a fixed order: the map's own order differs between runs.
std::vector<const std::string*> sorted_countries(const VpnNodesResponse& list) {
  std::vector<const std::string*> keys;
  for (const auto& [country, group] : list.nodes_by_country()) keys.push_back(&country);
  std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
  return keys;
}

}  // namespace

std::shared_ptr<VornAPI> VornAPI::create(asio::any_io_executor executor, std::shared_ptr<ApiLink> link,
                                         CoreSettings settings) {
  // A plain new because the constructor is private; shared ownership is required for
  // shared_from_this in the spawned tasks.
  return std::shared_ptr<VornAPI>(new VornAPI(std::move(executor), std::move(link), std::move(settings)));
}

VornAPI::VornAPI(asio::any_io_executor executor, std::shared_ptr<ApiLink> link, CoreSettings settings)
    : executor_(std::move(executor)),
      link_(std::move(link)),
      settings_(std::move(settings)),
      nodes_tx_(async::broadcast<VpnNodesResponse>(kNodesCapacity).first),
      config_tx_(async::broadcast<ClientConfigResponse>(kConfigCapacity).first),
      chat_tx_(async::broadcast<ChatPushEvent>(kChatCapacity).first) {}

void VornAPI::start(ClientConfigRequest request) {
  // Later starts only fetch the configuration again; the link and handlers start once per object.
  if (started_.exchange(true)) {
    VLOG_INFO(kLog, "[vorn-api] 服务已在运行，仅重新获取客户端配置");
    init_client_config(std::move(request));
    return;
  }
  // Both handlers subscribe before the link can connect, so its first connection and the
  // pushes that follow are seen.
  auto pushes = link_->subscribe_pushes();
  auto connections = link_->watch_connections();
  link_->start();
  auto push_handler = async::spawn(executor_, handle_pushes(shared_from_this(), std::move(pushes)), "push handler");
  // This also sets current_request_ before the reconnection handler exists to read it.
  init_client_config(request);
  auto reconnection = async::spawn(executor_, refetch_on_reconnect(shared_from_this(), std::move(connections)),
                                   "reconnection handler");
  std::lock_guard lock(mu_);
  push_handler_ = push_handler.abort_handle();
  reconnection_handler_ = reconnection.abort_handle();
}

void VornAPI::shutdown() {
  // The handles are copied under the lock and aborted outside it.
  async::AbortHandle fetch, pushes, reconnection;
  {
    std::lock_guard lock(mu_);
    fetch = fetch_;
    pushes = push_handler_;
    reconnection = reconnection_handler_;
  }
  fetch.abort();
  pushes.abort();
  reconnection.abort();
  link_->shutdown();
}

PbMessage VornAPI::create_base_message(MessageType type) {
  // Shared by every instance in the process; fetch_add keeps ids distinct across threads.
  static std::atomic<std::uint64_t> counter{1};
  PbMessage m;
  m.set_type(type);
  m.set_request_id(std::to_string(counter.fetch_add(1)));
  return m;
}

// ---- Requests ----------------------------------------------------------------------------------

asio::awaitable<Result<PbMessage, APIError>> VornAPI::send_request_with_response(const PbMessage& message) {
  auto first = co_await link_->send_message_with_response(message);
  if (first) co_return std::move(*first);
  // The server has a request that ran out of time; sending it again would double both the
  // wait and the delivery.
  if (first.error().is_timeout()) co_return err(APIError::quic(first.error().text()));
  VLOG_WARN(kLog, "[vorn-api] 请求失败，重试一次: {}", first.error());
  // The identical envelope, same request id: a server that got the first can drop this one.
  auto second = co_await link_->send_message_with_response(message);
  if (second) co_return std::move(*second);
  co_return err(APIError::quic(second.error().text()));
}

asio::awaitable<Result<void, APIError>> VornAPI::send_request_without_response(PbMessage message) {
  // Same policy as send_request_with_response: no retry after a timeout, and one retry of the same
  // message otherwise.
  auto first = co_await link_->send_message_without_response(message);
  if (first) co_return Result<void, APIError>();
  if (first.error().is_timeout()) co_return err(APIError::quic(first.error().text()));
  VLOG_WARN(kLog, "[vorn-api] 请求(无响应)失败，重试一次: {}", first.error());
  auto second = co_await link_->send_message_without_response(message);
  if (second) co_return Result<void, APIError>();
  co_return err(APIError::quic(second.error().text()));
}

// ---- Server pushes and reconnections -------------------------------------------------------

asio::awaitable<void> VornAPI::handle_pushes(std::shared_ptr<VornAPI> self,
                                             async::BroadcastReceiver<PbMessage> pushes) {
  for (;;) {
    auto got = co_await pushes.recv();
    if (!got) {
      if (got.error().code == async::Errc::kLagged) {
        // The pushes lost are gone either way; the next one is still worth handling.
        VLOG_WARN(kLog, "⚠️ 推送处理落后，丢失 {} 条推送", got.error().skipped);
        continue;
      }
      co_return;  // the link's channel closed
    }
    const PbMessage& push = *got;
    VLOG_INFO(kLog, "📦 收到服务器推送消息: type={:?}", wire::message_type_to_string(wire::type_number(push)));
    switch (push.payload_case()) {
      case PbMessage::kVpnNodesResponse:
        // Stored before broadcasting, so a later speed-test request probes this list.
        self->store_nodes(push.vpn_nodes_response());
        VLOG_INFO(kLog, "🔄 收到节点更新，广播（含已有缓存结果）");
        self->broadcast(push.vpn_nodes_response());
        break;
      case PbMessage::kClientConfigResponse:
        (void)self->config_tx_.send(push.client_config_response());
        break;
      case PbMessage::kChatPushEvent:
        (void)self->chat_tx_.send(push.chat_push_event());
        break;
      // An envelope without a payload is dropped without a log entry.
      case PbMessage::PAYLOAD_NOT_SET:
        break;
      default:
        VLOG_WARN(kLog, "⚠️ 收到未处理的推送消息类型: {}", wire::type_number(push));
        break;
    }
  }
}

asio::awaitable<void> VornAPI::refetch_on_reconnect(std::shared_ptr<VornAPI> self,
                                                    async::WatchReceiver<std::uint64_t> connections) {
  // Each change of the connection counter triggers one fetch with the newest start's request.
  // Failures are only logged, not retried as they are at start. The loop ends when changed()
  // reports false.
  while (co_await connections.changed()) {
    ClientConfigRequest request;
    {
      std::lock_guard lock(self->mu_);
      request = self->current_request_;
    }
    // On success, request_client_config itself publishes the configuration on config_tx_.
    auto r = co_await self->request_client_config(std::move(request));
    if (!r) VLOG_WARN(kLog, "[vorn-api] 重连后重新获取客户端配置失败: {}", r.error());
  }
}

// ---- State ---------------------------------------------------------------------------------

void VornAPI::store_nodes(const VpnNodesResponse& list) {
  std::lock_guard lock(mu_);
  last_nodes_ = list;
}

std::optional<VpnNodesResponse> VornAPI::last_nodes() const {
  std::lock_guard lock(mu_);
  // Returns a copy taken under the lock, which later store_nodes calls do not change.
  return last_nodes_;
}

PingSnapshot VornAPI::ping_snapshot() const {
  std::lock_guard lock(mu_);
  return ping_cache_;
}

void VornAPI::record_ping(const std::string& address, double latency_ms) {
  std::lock_guard lock(mu_);
  ping_cache_[address] = latency_ms;
}

void VornAPI::broadcast(const VpnNodesResponse& list) {
  // The annotation is built even with no subscribers; only the send is skipped.
  VpnNodesResponse annotated = annotate_nodes(ping_snapshot(), list);
  if (nodes_tx_.receiver_count() > 0) (void)nodes_tx_.send(std::move(annotated));
}

void VornAPI::set_vpn_status(const LocalVpnStatusRequest& status) {
  std::lock_guard lock(mu_);
  vpn_status_ = status;
}

void VornAPI::inject_vpn_status(UserStatisticsRequest& statistics) const {
  std::lock_guard lock(mu_);
  statistics.set_is_vpn_connected(vpn_status_.is_connected());
  statistics.set_connected_node_ip(vpn_status_.node_ip());
  statistics.set_connected_node_country(vpn_status_.node_country());
  statistics.set_connected_node_name(vpn_status_.node_name());
}

void VornAPI::inject_node_speeds(UserStatisticsRequest& statistics) const {
  const PingSnapshot cache = ping_snapshot();
  const std::optional<VpnNodesResponse> nodes = last_nodes();
  std::vector<NodeSpeedResult> speeds;
  // One entry per cached address, including failures (ping_ms -1) and addresses missing from the
  // stored list, which keep an empty name and country.
  for (const auto& entry : cache) {
    const std::string& address = entry.first;
    const double latency = entry.second;
    NodeSpeedResult r;
    r.set_node_ip(address);
    r.set_ping_ms(to_ping_ms(latency));
    if (nodes) {
      // Countries are searched in name order, and the first match with a non-empty name wins. If
      // no match has a name, the last match found sets the name and country.
      for (const std::string* country : sorted_countries(*nodes)) {
        const auto& group = nodes->nodes_by_country().at(*country);
        auto node = std::find_if(group.nodes().begin(), group.nodes().end(),
                                 [&](const VpnNode& n) { return n.ip() == address; });
        if (node == group.nodes().end()) continue;
        r.set_node_name(node->name());
        r.set_country_code(*country);
        if (!node->name().empty()) break;
      }
    }
    speeds.push_back(std::move(r));
  }
  // Ascending ping_ms, so failures (-1) come before every measured node, and ties keep the cache's
  // address order.
  std::stable_sort(speeds.begin(), speeds.end(),
                   [](const NodeSpeedResult& a, const NodeSpeedResult& b) { return a.ping_ms() < b.ping_ms(); });
  statistics.clear_node_speeds();
  for (NodeSpeedResult& r : speeds) *statistics.add_node_speeds() = std::move(r);
}

void VornAPI::notify_network_change() {
  VLOG_INFO(kLog, "[vorn-api] 网络切换: 清除 ping 缓存 + 强制 QUIC 重连");
  {
    std::lock_guard lock(mu_);
    // The cache and the cool-down stamp are reset together, so the next speed-test request runs at
    // once on the new network.
    ping_cache_.clear();
  }
  last_ping_.store(0);
  const bool had = link_->drop_connection("network_change");
  VLOG_INFO(kLog, "[vorn-api] 网络变化，强制重连 (had_connection={})", had);
  // A reconnect is requested even when no connection was dropped.
  link_->request_reconnect(true);
}

void VornAPI::on_foreground() {
  // Only a missing connection triggers a reconnect; an existing one is left alone.
  if (link_->has_connection()) return;
  VLOG_INFO(kLog, "[vorn-api] App 恢复: 连接不存在，立即重连");
  link_->request_reconnect(true);
}

}  // namespace vorn::api
