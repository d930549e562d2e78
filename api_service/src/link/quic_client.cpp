/*
 * Builds the link's QUIC client configuration once and uses it for single connection attempts.
 * create picks the certificate verifier, builds TLS with the ALPN "vornvpn" and the transport
 * profile from LinkSettings, and keeps them in a QuicClient that is handed out as shared and
 * const. connect parses the server host and resolves a name over UDP when the host is not a
 * literal. It then opens a new client endpoint of the matching address family and waits for the
 * handshake within the handshake timeout. On success the endpoint and the connection are returned
 * together in Connected.
 */
#include "link/quic_client.h"

#include <asio/this_coro.hpp>

#include "ferrule/proto/congestion/bbr.h"
#include "link/dns_lookup.h"
#include "link/server_address.h"
#include "text.h"
#include "vorn/async/time.h"
#include "vorn/format.h"
#include "vorn/oslog/log.h"

namespace vorn::api {

namespace {

constexpr const char* kLog = "vorn-api";

using ferrule::proto::SocketAddr;
using ferrule::proto::VarInt;

// The address family of `ip` decides which SocketAddr form holds its bytes.
SocketAddr to_socket_addr(const asio::ip::address& ip, std::uint16_t port) {
  if (ip.is_v4()) return SocketAddr::v4(ip.to_v4().to_bytes(), port);
  return SocketAddr::v6(ip.to_v6().to_bytes(), port);
}

}  // namespace

Result<std::shared_ptr<ferrule::proto::crypto::QuicClientConfig>, std::string> make_tls_config(
    std::vector<std::string> alpn, std::shared_ptr<const ferrule::proto::crypto::ServerCertVerifier> verifier) {
  auto tls = ferrule::proto::crypto::QuicClientConfig::create({std::move(alpn), std::move(verifier)});
  if (!tls) return err(tls.error().to_string());
  return std::move(*tls);
}

Result<ferrule::proto::TransportConfig, std::string> api_transport(const LinkSettings& s) {
  ferrule::proto::TransportConfig t;
  // An idle timeout that IdleTimeout cannot represent fails the whole profile, so no client is
  // created.
  auto idle = ferrule::proto::IdleTimeout::try_from(s.idle_timeout);
  if (!idle) return err(std::string("idle timeout out of range"));
  t.max_idle_timeout = *idle;
  t.keep_alive_interval = s.keep_alive;
  t.initial_rtt = s.initial_rtt;
  // One max_streams setting sets both the bidirectional and the unidirectional stream limits, and
  // one window setting sets the stream and connection receive windows and the send window.
  t.initial_max_streams_bidi = VarInt::from_u64_bounded(s.max_streams);
  t.initial_max_streams_uni = VarInt::from_u64_bounded(s.max_streams);
  t.stream_receive_window = VarInt::from_u64_bounded(s.window);
  t.connection_receive_window = VarInt::from_u64_bounded(s.window);
  t.send_window = s.window;
  // BBR congestion control, started with the configured initial window.
  t.congestion_controller = std::make_shared<ferrule::proto::congestion::BbrConfig>(s.bbr_initial_window);
  return t;
}

Result<std::shared_ptr<const QuicClient>, std::string> QuicClient::create(
    std::string server_host, LinkSettings settings, const std::optional<std::string>& trust_roots_pem) {
  using ferrule::proto::crypto::TrustStoreVerifier;
  // Given PEM roots replace the system trust store entirely; when none are given the system store
  // is used.
  auto verifier = trust_roots_pem ? TrustStoreVerifier::with_roots(*trust_roots_pem) : TrustStoreVerifier::system();
  if (!verifier) return err(vorn::format("trust store: {}", verifier.error()));
  auto tls = make_tls_config({"vornvpn"}, *verifier);
  if (!tls) return err(std::move(tls).error());
  auto transport = api_transport(settings);
  if (!transport) return err(std::move(transport).error());
  ferrule::proto::ClientConfig config(*tls);
  config.transport = std::make_shared<const ferrule::proto::TransportConfig>(std::move(*transport));
  // The constructor is private, so the object is made with new here rather than with make_shared.
  return std::shared_ptr<const QuicClient>(
      new QuicClient(std::move(server_host), std::move(settings), std::move(config)));
}

asio::awaitable<Result<Connected, LinkError>> QuicClient::connect() const {
  auto address = parse_server_host(server_host_);
  // A malformed host text fails before any lookup or socket, with the parser's text as the only
  // entry of the chain.
  if (!address) co_return err(LinkError(std::move(address).error()));

  asio::ip::address ip;
  if (address->literal) {
    ip = *address->literal;
  } else {
    const LookupSettings lookup{settings_.resolver, settings_.dns_timeout};
    auto found = co_await resolve_dns_via_udp(address->host, lookup);
    // The lookup's own error becomes the cause, under an outer text that names the configured
    // host.
    if (!found) co_return err(std::move(found).error().context(vorn::format("DNS 解析失败: {}", server_host_)));
    ip = *found;
  }

  auto ex = co_await asio::this_coro::executor;
  // A wildcard local address of the remote's family with port 0 lets the system pick the port; a
  // v4 remote gets a v4 socket and a v6 remote a v6 one.
  const SocketAddr local = ip.is_v4() ? SocketAddr::v4({0, 0, 0, 0}, 0) : SocketAddr::v6({}, 0);
  // Each attempt makes its own endpoint, and an early failure here returns before the endpoint is
  // configured.
  auto endpoint = ferrule::Endpoint::client_with_udp_config(ex, local, /*slow=*/true);
  if (!endpoint) co_return err(LinkError(endpoint.error().to_string()));
  endpoint->set_default_client_config(config_);

  const SocketAddr remote = to_socket_addr(ip, address->port);
  VLOG_INFO(kLog, "[QUIC] 连接中 -> {} (域名: {})", remote, address->host);
  // server_name() is the host text, which the verifier checks against the certificate.
  auto connecting = endpoint->connect(remote, address->server_name());
  if (!connecting) co_return err(LinkError(connecting.error().to_string()));

  // timeout yields an empty result when the handshake takes longer than handshake_timeout;
  // otherwise it holds the handshake's own result. The message shows the limit through
  // duration_text, for example "5s", and the error is a plain LinkError, so is_timeout() is false.
  auto done = co_await vorn::async::timeout(settings_.handshake_timeout, std::move(*connecting).wait());
  if (!done) {
    co_return err(LinkError(vorn::format("QUIC 连接超时 ({})", duration_text(settings_.handshake_timeout))));
  }
  if (!*done) co_return err(LinkError(vorn::format("QUIC 连接失败: {}", done->error())));
  // The endpoint is moved out together with its connection, so the caller receives both.
  co_return Connected{std::move(*endpoint), std::move(done->value())};
}

}  // namespace vorn::api
