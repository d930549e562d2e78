/*
 * Runs the engine's link to the API server and the node-list traffic over it. A connection loop
 * driven by reconnect requests dials the server, resolving a host name over UDP DNS when the
 * address is not a literal. It publishes the link in a slot guarded by an async read-write lock
 * and then raises a process-wide ready notifier. Requests read the slot; when it is empty they ask
 * for a reconnect and wait on the notifier. Each link gets a push reader and a monitor that clears
 * the slot on close. Node lists from replies and from pushes both replace the shared list and add
 * node IPs to the direct-route set.
 */
#include "simple_vorn_quic_client.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <algorithm>
#include <vector>

#include "brimlet/dispatcher.h"
#include "brimlet/proxy/hysteria/client_state.h"
#include "client_config.h"
#include "dns_query.h"
#include "node_link.h"
#include "shared_state.h"
#include "time_text.h"
#include "vorn/async/time.h"
#include "vorn/format.h"
#include "vorn/oslog/log.h"
#include "vorn/wire/frame.h"

namespace brimlet::hysteria {

namespace {

constexpr const char* kTarget = "brimlet::hysteria::api";
constexpr const char* kRouterTarget = "brimlet::router";
constexpr const char* kProfile = "normal";

using simple_vorn_quic_client::api_trigger_reconnect;

// The text of `host` without the brackets an IPv6 literal is written in.
std::string_view unbracketed(std::string_view host) {
  // "[::1]" gives "::1"; text that lacks either bracket comes back unchanged.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

std::uint16_t port_or_443(std::string_view text) {
  // Anything other than one to five ASCII digits falls back to 443, and so does a value above
  // 65535. "8443" gives 8443, while "70000" and "" give 443. Five digits at most keep v well
  // inside uint32.
  if (text.empty() || text.size() > 5) return 443;
  std::uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 443;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return v > 65535 ? 443 : static_cast<std::uint16_t>(v);
}

bool closed_on_purpose(const ferrule::ConnectionError& e) {
  // An application close and a local close both count as intended, so the push reader logs them as
  // a normal end, not a failure.
  return std::holds_alternative<ferrule::proto::ApplicationClose>(e.kind()) ||
         std::holds_alternative<ferrule::ConnectionError::LocallyClosed>(e.kind());
}

// The payload of a reply in its diagnostic form: "None" or "Some(<field>)".
std::string payload_text(const vorn::PbMessage& m) {
  // Uses reflection to find which member of the oneof named payload is set, and prints that
  // field's message type name.
  const auto* field = m.GetReflection()->GetOneofFieldDescriptor(m, m.GetDescriptor()->FindOneofByName("payload"));
  if (!field) return "None";
  return "Some(" + field->message_type()->name() + ")";
}

}  // namespace

namespace simple_vorn_quic_client {

// A function-local static, so it exists on first use from any thread. The connection loop raises
// it once for each new link.
vorn::async::Notify& api_conn_ready_notify() {
  static vorn::async::Notify notify;
  return notify;
}

void sync_nodes(const vorn::VpnNodesResponse& response) {
  // Protobuf maps have no stable order; the node list's order decides cluster members and
  // fastest-mode ties, so the countries go in key order.
  std::vector<const std::string*> keys;
  // Pointers into the response's map stay valid while response lives, which covers this whole
  // function; sorting the pointers copies no strings.
  for (const auto& [country, _] : response.nodes_by_country()) keys.push_back(&country);
  std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
  std::vector<vorn::VpnNode> nodes;
  std::size_t added = 0;
  for (const std::string* country : keys) {
    for (const vorn::VpnNode& node : response.nodes_by_country().at(*country).nodes()) {
      if (std::optional<asio::ip::address> ip = parse_ip_literal(node.ip())) {
        // insert reports whether the IP was new, so added counts only addresses not yet routed
        // direct. A node whose ip is not a literal is still listed, but nothing is added for it.
        if (DIRECT_IPS().insert(*ip)) {
          VLOG_DEBUG(kRouterTarget, "[路由器] 添加直连 IP: {}", ip->to_string());
          ++added;
        }
      }
      nodes.push_back(node);
    }
  }
  const std::size_t count = nodes.size();
  // Replaced before the notifier is raised, so a task woken by it reads the new list.
  global_atomics::replace_vpn_nodes(std::move(nodes));
  VLOG_INFO(kTarget, "[API] 同步 {} 个节点 (新增 {} 个直连 IP)", count, added);
  global_atomics::notify_nodes_loaded();
}

}  // namespace simple_vorn_quic_client

SimpleVornQuicClient::SimpleVornQuicClient(std::string address, std::string device_id,
                                           ReconnectReceiver reconnect_rx,
                                           const TunnelClientSettings& settings, Lifetime& lifetime)
    : address_(std::move(address)),
      device_id_(std::move(device_id)),
      reconnect_rx_(std::move(reconnect_rx)),
      settings_(settings),
      lifetime_(lifetime) {}

asio::awaitable<void> SimpleVornQuicClient::wait_api_conn_ready() {
  co_await simple_vorn_quic_client::api_conn_ready_notify().wait();
}

asio::awaitable<std::optional<ferrule::Connection>> SimpleVornQuicClient::current() const {
  // Returns a copy of the optional connection taken under the read lock; the slot may change right
  // after.
  vorn::async::ReadGuard r = co_await slot_lock_.read();
  co_return slot_;
}

// ---- The connection loop ------------------------------------------------------------------

asio::awaitable<void> SimpleVornQuicClient::run_connection_loop() {
  VLOG_INFO(kTarget, "[API] 连接管理循环启动 (信号驱动, 零轮询)");
  // The receiver can be taken only once; a second run finds it empty and returns at once.
  if (!reconnect_rx_) co_return;
  ReconnectSchedule schedule(std::move(*reconnect_rx_), "[API]", settings_.backoff_unit);
  reconnect_rx_.reset();
  while (co_await schedule.next_request()) {
    // A live link spends every request: only its monitor ends it.
    if (co_await current()) continue;
    co_await schedule.back_off();

    auto config = build_api_client_config(settings_);
    if (!config) {
      VLOG_WARN(kTarget, "[API] 构建 {} 配置失败: {}", kProfile, config.error());
      // The loop asks itself again, so it comes back around and retries instead of waiting for a
      // request from outside.
      api_trigger_reconnect();
      continue;
    }
    const auto start = vorn::async::Clock::now();
    auto conn = co_await connect_to_api(std::move(*config));
    if (!conn) {
      // failed() grows the count, and the back_off of the next round waits out the delay logged
      // here.
      const Duration next = schedule.failed();
      VLOG_WARN(kTarget, "[API] 连接失败 ({}ms): {}，下次: {}s", elapsed_ms(start), conn.error(), seconds_text(next));
      api_trigger_reconnect();
      continue;
    }
    lifetime_.track(*conn);
    VLOG_INFO(kTarget, "[API] 连接就绪: RTT={}, 耗时={}ms, {}", debug_duration(conn->rtt()), elapsed_ms(start),
              kProfile);
    // The reader and the monitor each get their own copy of the connection and start before the
    // link is published.
    start_push_reader(*conn);
    start_connection_monitor(*conn);
    {
      // Written under the write lock, so readers see either no link or this one.
      vorn::async::WriteGuard w = co_await slot_lock_.write();
      slot_ = *conn;
    }
    schedule.succeeded();
    // Raised after the slot is set, so requesters woken here find the link when they read the
    // slot.
    simple_vorn_quic_client::api_conn_ready_notify().notify_waiters();
  }
}

asio::awaitable<vorn::Result<ferrule::Connection, ApiError>> SimpleVornQuicClient::connect_to_api(
    ferrule::proto::ClientConfig config) {
  // rfind keeps the colons of an IPv6 literal in the host: "[2001:db8::1]:443" splits at the last
  // colon.
  const std::size_t colon = address_.rfind(':');
  if (colon == std::string::npos) co_return vorn::err(ApiError("无效的地址格式: " + address_));
  const std::string host(unbracketed(std::string_view(address_).substr(0, colon)));
  const std::uint16_t port = port_or_443(std::string_view(address_).substr(colon + 1));

  // An address needs no lookup: it is dialled as it is written.
  SocketAddr server;
  if (std::optional<asio::ip::address> ip = parse_ip_literal(host)) {
    server = SocketAddr(*ip, port);
  } else {
    // Only host names reach the UDP resolver, which runs under its own timeout.
    auto resolved = co_await simple_vorn_quic_client::resolve_dns_via_udp(host, port, settings_.dns_resolver,
                                                                          settings_.dns_timeout);
    if (!resolved) co_return vorn::err(ApiError("DNS 解析失败: " + address_, resolved.error().debug_string()));
    server = *resolved;
  }

  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  // The API link uses the slow datapath, unlike node links.
  auto ep = open_endpoint(ex, server, /*slow=*/true, "绑定 QUIC UDP socket 失败: {}");
  if (!ep) co_return vorn::err(ApiError(std::move(ep).error()));
  const auto local = ep->local_addr();
  ep->set_default_client_config(std::move(config));
  VLOG_INFO(kTarget, "[API] 连接中 port={} -> {}", local ? local->port() : 0, server);
  // Here the host text, name or address, is the server name, whereas node links always use their
  // IP.
  auto conn = co_await handshake(*ep, server, host, settings_.api_handshake_timeout);
  if (!conn) co_return vorn::err(ApiError(std::move(conn).error()));
  co_return std::move(*conn);
}

// ---- Requests -----------------------------------------------------------------------------

vorn::PbMessage SimpleVornQuicClient::request_vpn_nodes() const {
  vorn::PbMessage m;
  m.set_type(vorn::VPN_NODES);
  m.set_request_id(simple_vorn_quic_client::generate_request_id());
  m.mutable_vpn_nodes_request()->set_device_id(device_id_);
  return m;
}

asio::awaitable<vorn::Result<vorn::PbMessage, ApiError>> SimpleVornQuicClient::send_request(
    vorn::PbMessage request) {
  // label and id are copied before the request is handed over, so the log line and the errors can
  // still use them.
  const std::string label = simple_vorn_quic_client::request_label(request);
  const std::string id = request.request_id();
  const auto start = vorn::async::Clock::now();
  // One timeout covers the whole exchange: waiting for a link, opening the stream, writing and
  // reading the reply. When it fires, the exchange is abandoned wherever it stands.
  auto done = co_await vorn::async::timeout(settings_.api_request_timeout, exchange(request, label, id));
  vorn::Result<vorn::PbMessage, ApiError> result =
      done ? std::move(*done) : vorn::Result<vorn::PbMessage, ApiError>(vorn::err(ApiError(label + " 请求超时")));
  if (!result) {
    VLOG_WARN(kTarget, "[API] {} [req {}] {}ms: {}", label, id, elapsed_ms(start), result.error());
  }
  co_return result;
}

asio::awaitable<vorn::Result<vorn::PbMessage, ApiError>> SimpleVornQuicClient::exchange(
    const vorn::PbMessage& request, const std::string& label, const std::string& id) {
  namespace api = simple_vorn_quic_client;
  // Registered before the slot is read: a link that comes up in between still wakes us.
  auto ready = api::api_conn_ready_notify().notified();
  std::optional<ferrule::Connection> conn = co_await current();
  if (!conn) {
    api_trigger_reconnect();
    // If the loop's attempt fails, no raise comes, so this waits for a later success or for the
    // outer timeout.
    co_await ready.wait();
    conn = co_await current();
    // Another close can empty the slot again between the raise and this read.
    if (!conn) co_return vorn::err(ApiError("API 连接不可用"));
  }
  auto bi = co_await conn->open_bi();
  if (!bi) {
    // A stream that will not open points to a dead link. The loop still skips the request while
    // the slot holds that link, until its monitor clears it.
    api_trigger_reconnect();
    co_return vorn::err(ApiError(vorn::format("{} [req {}] 打开双向流失败", label, id), bi.error().to_string()));
  }
  auto& [send, recv] = *bi;
  if (auto w = co_await api::write_pb_message(send, request); !w) {
    co_return vorn::err(ApiError(vorn::format("{} [req {}] 发送请求失败", label, id), w.error().debug_string()));
  }
  // Finishing the send side tells the server the request is complete before the reply is read.
  if (auto f = send.finish(); !f) {
    co_return vorn::err(ApiError(vorn::format("{} [req {}] 关闭发送流失败", label, id), f.error().to_string()));
  }
  auto response = co_await api::read_pb_message(recv);
  if (!response) {
    co_return vorn::err(
        ApiError(vorn::format("{} [req {}] 接收响应失败", label, id), response.error().debug_string()));
  }
  // A reply with a non-empty error field counts as a failure even though the exchange itself
  // worked.
  if (!response->error().empty()) co_return vorn::err(ApiError("服务器错误: " + response->error()));
  co_return std::move(*response);
}

asio::awaitable<void> SimpleVornQuicClient::run_node_list_task() {
  for (;;) {
    // A raise while the request runs ends the wait below at once.
    auto ready = simple_vorn_quic_client::api_conn_ready_notify().notified();
    auto reply = co_await send_request(request_vpn_nodes());
    std::string error;
    // The task ends after the first successful sync; later lists arrive only as pushes.
    if (reply && reply->has_vpn_nodes_response()) {
      simple_vorn_quic_client::sync_nodes(reply->vpn_nodes_response());
      VLOG_INFO(kTarget, "[API] 节点列表已同步 ({} 个国家/地区)", reply->vpn_nodes_response().nodes_by_country_size());
      co_return;
    }
    error = reply ? vorn::format("无效的 VpnNodes 响应: {}", payload_text(*reply)) : reply.error().to_string();
    VLOG_WARN(kTarget, "[API] 节点列表查询失败: {}，等待 API 重连后重试", error);
    // Waits for the next link, not for a timer: a live link that keeps failing is retried only
    // once it is replaced.
    co_await ready.wait();
  }
}

// ---- Pushes and the monitor ---------------------------------------------------------------

void SimpleVornQuicClient::start_push_reader(ferrule::Connection conn) {
  // The task holds a shared_ptr to this client, which keeps the client alive as long as the reader
  // runs.
  lifetime_.spawn(
      [](std::shared_ptr<SimpleVornQuicClient> self, ferrule::Connection c) -> asio::awaitable<void> {
        co_await self->read_pushes(std::move(c));
      }(shared_from_this(), std::move(conn)),
      "api-push-reader");
}

void SimpleVornQuicClient::start_connection_monitor(ferrule::Connection conn) {
  lifetime_.spawn(
      [](std::shared_ptr<SimpleVornQuicClient> self, ferrule::Connection c) -> asio::awaitable<void> {
        co_await self->monitor(std::move(c));
      }(shared_from_this(), std::move(conn)),
      "api-monitor");
}

namespace {

asio::awaitable<void> read_one_push(ferrule::RecvStream stream) {
  // The read is bounded by the API frame limit; a failed read is logged and the stream is dropped.
  auto content = co_await stream.read_to_end(vorn::wire::kApiFrameLimit);
  if (!content) {
    VLOG_WARN(kTarget, "[API] 推送流读取失败: {}", content.error().to_string());
    co_return;
  }
  std::optional<vorn::VpnNodesResponse> nodes = simple_vorn_quic_client::pushed_node_list(*content);
  // A push that does not carry a node list is ignored.
  if (!nodes) co_return;
  VLOG_INFO(kTarget, "[API] 收到服务器推送的节点列表更新");
  simple_vorn_quic_client::sync_nodes(*nodes);
}

}  // namespace

asio::awaitable<void> SimpleVornQuicClient::read_pushes(ferrule::Connection conn) {
  const std::uint64_t id = conn.stable_id();
  VLOG_INFO(kTarget, "[API] 推送读取循环启动 [连接 {}]", id);
  for (;;) {
    auto stream = co_await conn.accept_uni();
    if (!stream) {
      if (closed_on_purpose(stream.error())) {
        VLOG_INFO(kTarget, "[API] 连接关闭，推送读取循环结束 [连接 {}]", id);
      } else {
        VLOG_WARN(kTarget, "[API] accept_uni 失败 [连接 {}]: {}", id, stream.error());
      }
      co_return;
    }
    // Each push stream is read on its own task, so a slow stream does not hold up accepting the
    // next one.
    lifetime_.spawn(read_one_push(std::move(*stream)), "api-push");
  }
}

asio::awaitable<void> SimpleVornQuicClient::monitor(ferrule::Connection conn) {
  using namespace asio::experimental::awaitable_operators;
  const std::uint64_t id = conn.stable_id();
  const auto start = vorn::async::Clock::now();
  vorn::async::Interval every(settings_.api_monitor_tick);
  (void)co_await every.tick();  // the first tick is at once
  const auto seconds = [&] { return elapsed_ms(start) / 1000; };
  for (;;) {
    // Waits for whichever comes first: index 1 is a tick, index 0 is the close error.
    auto r = co_await (conn.closed() || every.tick());
    if (r.index() == 1) {
      VLOG_INFO(kTarget, "[API] 连接存活 [{}]: {}s", id, seconds());
      continue;
    }
    // When the engine is stopping, the close is expected, so there is no log and no reconnect.
    if (lifetime_.stopping()) co_return;
    VLOG_WARN(kTarget, "[API] 连接关闭 [{}]: {}, 持续 {}s -> 触发重连", id, std::get<0>(r), seconds());
    bool cleared = false;
    {
      vorn::async::WriteGuard w = co_await slot_lock_.write();
      // Clears only its own link. If the slot already holds a newer link, that link stays and no
      // reconnect is asked for.
      if (slot_ && slot_->stable_id() == id) {
        slot_.reset();
        cleared = true;
      }
    }
    if (cleared) api_trigger_reconnect();
    co_return;
  }
}

}  // namespace brimlet::hysteria
