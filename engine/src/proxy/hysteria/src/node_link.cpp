/*
 * Opens and authenticates one QUIC link to a node. Each link gets a fresh endpoint whose socket
 * goes through the engine's protector, then a handshake under a timeout, then the HTTP/3
 * authentication under its own timeout. The connection is closed on every path except success. The
 * API client also uses open_endpoint and handshake for its own link. The rates and padding of the
 * authentication request are read from process-wide state at the moment of the call.
 */
#include "node_link.h"

#include <asio/this_coro.hpp>
#include <cstdio>

#include "address_conv.h"
#include "brimlet/proxy/direct_socket.h"
#include "brimlet/proxy/hysteria/client_state.h"
#include "h3_auth.h"
#include "padding.h"
#include "time_text.h"
#include "vorn/async/time.h"
#include "vorn/format.h"
#include "vorn/oslog/log.h"

namespace brimlet::hysteria {

namespace {

constexpr const char* kTarget = "brimlet::hysteria";

// Turns bytes per second into megabits by multiplying by 8 and dividing by one million: 1'250'000
// bytes/s prints as 10.00 Mbps. snprintf truncates to the buffer rather than writing past it.
std::string rate_text(std::int64_t bytes_per_second) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%lld bytes/s (%.2f Mbps)", static_cast<long long>(bytes_per_second),
                static_cast<double>(bytes_per_second) * 8.0 / 1'000'000.0);
  return buf;
}

}  // namespace

ferrule::SocketHook protect_hook() {
  // A failed protection becomes a generic IO error that carries the protector's message, so the
  // endpoint layer gets the failure in its own error type.
  return [](int fd) -> vorn::Result<void, ferrule::IoError> {
    IoResult<void> r = protect_socket(fd);
    if (!r) return vorn::err(ferrule::IoError::other(r.error().message()));
    return {};
  };
}

void close_connection(const ferrule::Connection& conn, std::string_view reason) {
  // Sends application error code 0, with the reason's bytes sent as they are, without a
  // terminator.
  conn.close(ferrule::VarInt::from_u32(0),
             std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(reason.data()),
                                           reason.size()));
}

vorn::Result<ferrule::Endpoint, std::string> open_endpoint(const asio::any_io_executor& ex,
                                                           const SocketAddr& remote, bool slow,
                                                           std::string_view bind_text) {
  // Binds to the unspecified address of the node's family, so the operating system picks the port;
  // no two links share a socket.
  auto ep = ferrule::Endpoint::client_with_udp_config(ex, unspecified_like(remote), slow, protect_hook());
  if (!ep) return vorn::err(vorn::format(bind_text, ep.error().to_string()));
  return std::move(*ep);
}

asio::awaitable<vorn::Result<ferrule::Connection, std::string>> handshake(
    ferrule::Endpoint& ep, const SocketAddr& remote, std::string_view server_name,
    Duration limit) {
  auto connecting = ep.connect(to_quic(remote), server_name);
  if (!connecting) co_return vorn::err(connecting.error().to_string());
  // done is empty when the limit passed; otherwise it holds the handshake's own result, which is
  // why two checks follow.
  auto done = co_await vorn::async::timeout(limit, std::move(*connecting).wait());
  if (!done) co_return vorn::err(vorn::format("QUIC 连接超时 ({}s)", seconds_text(limit)));
  if (!*done) co_return vorn::err("QUIC 连接失败: " + done->error().to_string());
  co_return std::move(**done);
}

asio::awaitable<vorn::Result<ferrule::Connection, std::string>> connect_and_authenticate(
    ferrule::proto::ClientConfig config, SocketAddr node, std::optional<std::string> auth_override,
    std::string configured_auth, const TunnelClientSettings& settings) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto ep = open_endpoint(ex, node, /*slow=*/false, "绑定 UDP socket 失败: {}");
  if (!ep) co_return vorn::err(std::move(ep).error());
  const auto local = ep->local_addr();
  // Port 0 is only for the log line, used when the local address cannot be read.
  const std::uint16_t local_port = local ? local->port() : 0;
  ep->set_default_client_config(std::move(config));

  VLOG_INFO(kTarget, "[Hysteria] 连接中 port={} -> {}", local_port, node);
  // The node's IP text is the TLS server name, so the certificate is checked against the address,
  // not a host name.
  auto conn = co_await handshake(*ep, node, node.ip.to_string(), settings.handshake_timeout);
  if (!conn) co_return conn;

  const std::int64_t cc_rx = global_atomics::get_cc_rx_rate();
  const auto upload = static_cast<std::int64_t>(global_atomics::get_brutal_upload_rate()->load());
  VLOG_INFO(kTarget, "[Hysteria] do_h3_auth: Hysteria-CC-RX(下载限速)={}, 上传Brutal={}",
            rate_text(cc_rx), rate_text(upload));
  AuthRequest request;
  // A cluster peer's own auth takes priority over the configured one.
  request.auth = auth_override ? std::move(*auth_override) : std::move(configured_auth);
  request.cc_rx = cc_rx;
  request.padding = padding_now();
  // Whatever ends the authentication but its success (a refusal, its limit, the caller giving
  // up) closes the connection rather than leaving it to the idle timeout.
  struct CloseUnlessKept {
    // Holds only a reference to conn; the guard is destroyed at every co_return below, and also
    // when the coroutine frame is destroyed while suspended in the auth wait.
    const ferrule::Connection& conn;
    bool keep = false;
    ~CloseUnlessKept() {
      if (!keep) close_connection(conn, "auth failed");
    }
  } guard{*conn};
  auto authed = co_await vorn::async::timeout(settings.auth_timeout, do_h3_auth(*conn, std::move(request)));
  if (!authed) co_return vorn::err(vorn::format("认证响应超时 ({}s)", seconds_text(settings.auth_timeout)));
  if (!*authed) co_return vorn::err(std::move(*authed).error());
  // Set only after a successful reply, so a timeout and an auth error both reach the destructor
  // with keep false and close the link.
  guard.keep = true;
  VLOG_INFO(kTarget, "[Hysteria] 连接就绪: RTT={}", debug_duration(conn->rtt()));
  co_return std::move(*conn);
}

}  // namespace brimlet::hysteria
