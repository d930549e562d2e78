/*
 * Routes each inbound session to an outbound handler and runs it. pick_outbound tries these in
 * order: the DIRECT_IPS set, the router's per-host cache, the router's rules, a rule match on the
 * domain's first resolved address, and finally the default outbound. dispatch_stream and
 * dispatch_datagram both start from it. For streams, optional sniffing may rewrite the destination
 * before routing. The handler then either relays the whole connection itself or returns a
 * connected stream, which relay_connected copies in both directions and logs. Settings fixed at
 * construction supply sniffing, buffer size and timeouts.
 */
#include "brimlet/dispatcher.h"

#include <mutex>
#include <variant>

#include "brimlet/dns_client.h"
#include "brimlet/relay.h"
#include "flow_memory.h"
#include "vorn/format.h"
#include "vorn/oslog/log.h"

namespace brimlet {

namespace {

constexpr const char* kTarget = "dispatcher";

// " [detail]" or nothing.
std::string detail_suffix(const std::string& detail) {
  // For example "tls" gives " [tls]", while an empty detail adds nothing to the log line.
  return detail.empty() ? std::string() : vorn::format(" [{}]", detail);
}

void log_completed(const SocksAddr& destination, std::string_view label, const std::string& tag,
                   const std::string& suffix, std::uint64_t up, std::uint64_t down) {
  // A connection that moved nothing either way leaves no line.
  if (up == 0 && down == 0) return;
  VLOG_INFO(kTarget, "[{} 完成] 来自 {}/TCP, 去往 {}{}, 流量: ↑{} ↓{}", destination, label, tag,
            suffix, format_bytes(up), format_bytes(down));
}

}  // namespace

// Readers take a shared lock so lookups run concurrently, while insert takes the lock exclusively.
bool DirectIps::contains(const asio::ip::address& ip) const {
  std::shared_lock lock(mutex_);
  return ips_.count(ip) != 0;
}

bool DirectIps::insert(const asio::ip::address& ip) {
  std::unique_lock lock(mutex_);
  // True only when the address was not already present.
  return ips_.insert(ip).second;
}

std::size_t DirectIps::size() const {
  std::shared_lock lock(mutex_);
  return ips_.size();
}

DirectIps& DIRECT_IPS() {
  // One process-wide set, created on first use. Function-local static initialisation is
  // thread-safe in C++.
  static DirectIps ips;
  return ips;
}

std::string_view inbound_label(std::string_view inbound_tag) {
  if (inbound_tag == kHttpProxyInboundTag) return "HTTP";
  if (inbound_tag == kSocks4InboundTag) return "SOCKS4";
  if (inbound_tag == kSocks5InboundTag) return "SOCKS5";
  // Any tag not listed above, including an empty one, is labelled TUN.
  return "TUN";
}

Dispatcher::Dispatcher(std::shared_ptr<const OutboundManager> outbounds,
                       std::shared_ptr<const Router> router, std::shared_ptr<DnsClient> dns,
                       DispatcherSettings settings)
    : outbounds_(std::move(outbounds)),
      router_(std::move(router)),
      dns_(std::move(dns)),
      settings_(std::move(settings)) {}

// The session is taken by value so the coroutine owns it across suspensions.
asio::awaitable<std::optional<std::string>> Dispatcher::pick_outbound(Session session) const {
  const Router& router = *router_;
  const SocksAddr& destination = session.destination;

  if (std::optional<asio::ip::address> ip = destination.ip()) {
    // Only literal IP destinations can hit here. A null direct_ips set disables the check.
    if (settings_.direct_ips && settings_.direct_ips->contains(*ip)) {
      VLOG_INFO(kTarget, "[路由] {} 命中 DIRECT_IPS", *ip);
      co_return std::string(kDirectTag);
    }
  }

  const std::string key = destination.host();
  // The route cache is keyed by host text, so a later session to the same host skips rule
  // matching.
  if (std::optional<std::string> cached = router.cached_route(key)) co_return cached;

  if (std::optional<std::string> tag = router.match_rules(session)) {
    VLOG_INFO(kTarget, "[路由] {} -> {}", key, *tag);
    router.cache_route(key, *tag);
    co_return tag;
  }

  // No rule for a domain: with resolution on, its first address may still match an address
  // rule. Failures here are not reported; the default outbound takes the session.
  const SocksAddr::Domain* domain = destination.domain();
  if (domain && router.domain_resolve() && router.dns_client()) {
    IoResult<std::vector<asio::ip::address>> ips =
        co_await router.dns_client()->lookup(domain->name);
    if (ips && !ips->empty()) {
      const asio::ip::address& first = ips->front();
      // Rebuilding the v6 address from its bytes drops any scope id, so rules compare the bare
      // address. The log line still shows the original.
      asio::ip::address plain =
          first.is_v6() ? asio::ip::address(asio::ip::address_v6(first.to_v6().to_bytes())) : first;
      // Only a copy is rewritten. The caller's session keeps the domain, and the result is cached
      // under the domain key.
      Session resolved = session;
      resolved.destination = SocksAddr(plain, domain->port);
      if (std::optional<std::string> tag = router.match_rules(resolved)) {
        VLOG_INFO(kTarget, "[路由] {} (解析为 {}) -> {}", key, first, *tag);
        router.cache_route(key, *tag);
        co_return tag;
      }
    }
  }

  // Reached when no rule matched, when resolution is off, or when the lookup failed or returned no
  // addresses.
  co_return outbounds_->default_outbound();
}

asio::awaitable<void> Dispatcher::dispatch_stream(ProxyStreamPtr stream, Session session) {
  // Held for the whole coroutine, so the flow stays counted until the stream is finished.
  const FlowMemory::Scope counted(FlowMemory::process(), co_await asio::this_coro::executor);
  std::optional<SocketAddr> initial_ip;
  // Captured before sniffing, because sniffing may replace an IP destination with a sniffed name.
  if (const SocketAddr* ip = session.destination.socket_addr()) initial_ip = *ip;

  if (should_sniff(session, settings_.sniff)) {
    stream = co_await sniff_destination(std::move(stream), session, settings_.sniff);
  }

  std::optional<std::string> tag = co_await pick_outbound(session);
  if (!tag) {
    VLOG_WARN(kTarget, "未找到可用的处理程序 | 会话: {} -> {}", session.source,
              session.destination);
    co_return;
  }
  session.outbound_tag = *tag;
  std::shared_ptr<OutboundHandler> handler = outbounds_->get(*tag);
  if (!handler) {
    VLOG_WARN(kTarget, "[路由] 未找到标签对应的处理器: {}", *tag);
    co_return;
  }
  const std::string_view label = inbound_label(session.inbound_tag);

  // A sniffed name steers routing only: the direct outbound dials what the application
  // dialled.
  Session outbound_session = session;
  if (handler->kind() == OutboundKind::kDirect && initial_ip) {
    outbound_session.destination = SocksAddr(*initial_ip);
  }

  IoResult<StreamOutcome> outcome =
      co_await handler->handle_stream(std::move(outbound_session), *stream, dns_);
  if (!outcome) {
    VLOG_WARN(kTarget, "[{} 失败] 来自 {}/TCP, 去往 {}, 错误: {}", session.destination, label,
              *tag, outcome.error());
    co_return;
  }
  // The handler relayed the connection itself and reports byte counts, so nothing is left to copy
  // here.
  if (auto* relayed = std::get_if<RelayedStream>(&*outcome)) {
    log_completed(session.destination, label, *tag, detail_suffix(relayed->detail), relayed->up,
                  relayed->down);
    co_return;
  }

  // Otherwise the outcome holds a ConnectedStream, which is relayed here between the inbound and
  // the dialled stream.
  co_await relay_connected(std::get<ConnectedStream>(std::move(*outcome)), *stream, session,
                           label, *tag);
}

asio::awaitable<void> Dispatcher::relay_connected(ConnectedStream connected, ProxyStream& inbound,
                                                  const Session& session, std::string_view label,
                                                  const std::string& tag) const {
  std::string suffix;
  // Only for domain destinations where the handler reports which address it actually connected to.
  if (session.destination.is_domain() && connected.connected_ip) {
    suffix = vorn::format(", DNS 本地查询: {}", *connected.connected_ip);
  }
  IoResult<CopyTotals> totals = co_await copy_buf_bidirectional_with_timeout(
      inbound, *connected.stream, settings_.relay_buffer_size, settings_.uplink_timeout,
      settings_.downlink_timeout);
  if (!totals) {
    VLOG_WARN(kTarget, "[{} 失败] 来自 {}/TCP, 去往 {}{}, 错误: {}", session.destination, label,
              tag, suffix, totals.error());
    co_return;
  }
  log_completed(session.destination, label, tag, suffix, totals->up, totals->down);
}

asio::awaitable<IoResult<DispatchedDatagram>> Dispatcher::dispatch_datagram(Session session) {
  std::optional<std::string> tag = co_await pick_outbound(session);
  if (!tag) co_return vorn::err(IoError::other("没有可用的处理程序"));
  session.outbound_tag = *tag;
  std::shared_ptr<OutboundHandler> handler = outbounds_->get(*tag);
  if (!handler) {
    VLOG_WARN(kTarget, "未找到处理程序 [{}]", *tag);
    co_return vorn::err(IoError::other("未找到处理程序"));
  }
  IoResult<DatagramOutcome> opened = co_await handler->handle_datagram(std::move(session), dns_);
  // Errors carry the outbound tag via for_outbound.
  if (!opened) co_return vorn::err(opened.error().for_outbound(*tag));
  co_return DispatchedDatagram{*tag, std::move(opened->datagram), std::move(opened->detail)};
}

}  // namespace brimlet
