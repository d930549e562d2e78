/*
 * Helpers shared by the tunnel client's tests. They build client settings that trust the
 * process-wide test CA with short timeouts, and start loopback node, API and DNS servers, throwing
 * when a server cannot start. They also build node-list records, install the logger once per
 * process with a capture that can be polled, and provide coroutines that create a client on the
 * caller's executor, connect it and poll until its pool reaches a size.
 */
#include "support/tunnel_fixture.h"

#include <asio/ip/udp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <mutex>
#include <thread>

#include "brimlet/logger.h"
#include "vorn/async/time.h"

namespace brimlet::hysteria::testing {

// One PKI and one set of certificate files per process, so every test trusts the same CA.
vorn::peers::TestPki& pki() { return vorn::peers::TestPki::process_pki(); }

const vorn::peers::StandardCerts& certs() { return vorn::peers::TestPki::process_certs(); }

// Throws when the CA's PEM yields no verifier, so a broken PKI fails the test at setup instead of
// during a handshake.
TunnelClientSettings test_settings() {
  TunnelClientSettings s;
  auto verifier = NodeCertificateVerifier::with_roots(pki().ca_pem());
  if (!verifier) throw std::runtime_error("verifier: " + verifier.error());
  s.verifier = *verifier;
  s.handshake_timeout = 2s;
  s.auth_timeout = 2s;
  // The retry unit is 50 ms, so reconnect tests run in milliseconds rather than seconds.
  s.backoff_unit = 50ms;
  s.first_pool_wait = 5s;
  s.open_bi_timeout = 1s;
  s.header_write_timeout = 1s;
  s.switch_grace = 500ms;
  s.first_probe_wait = 500ms;
  s.tcp_uplink_timeout = 2s;
  s.tcp_downlink_timeout = 2s;
  return s;
}

// A null `cert` selects the good leaf, so a test passes other files only to exercise rejection.
std::unique_ptr<vorn::peers::NodeServer> start_node(vorn::peers::NodeOptions options,
                                                    const vorn::peers::CertFiles* cert) {
  const vorn::peers::CertFiles& c = cert ? *cert : certs().good;
  // Only the certificate and key paths are overridden; every other field of `options` is kept as
  // the caller gave it.
  options.quic.cert_file = c.cert_file;
  options.quic.key_file = c.key_file;
  auto node = std::make_unique<vorn::peers::NodeServer>(std::move(options));
  if (auto r = node->start(); !r) throw std::runtime_error("node: " + r.error());
  return node;
}

// Always serves the good leaf, so clients built from test_settings() accept it.
std::unique_ptr<vorn::peers::ApiServer> start_api(vorn::peers::ApiOptions options) {
  options.quic.cert_file = certs().good.cert_file;
  options.quic.key_file = certs().good.key_file;
  auto api = std::make_unique<vorn::peers::ApiServer>(std::move(options));
  if (auto r = api->start(); !r) throw std::runtime_error("API server: " + r.error());
  return api;
}

// Only one name is known, so any other lookup goes unanswered by a record.
std::unique_ptr<vorn::peers::DnsServer> start_dns() {
  vorn::peers::DnsOptions o;
  o.records["api.vorn.test"] = {"127.0.0.1"};
  auto dns = std::make_unique<vorn::peers::DnsServer>(std::move(o));
  if (auto r = dns->start(); !r) throw std::runtime_error("DNS server: " + r.error());
  return dns;
}

// Countries keep the map's sorted order, and nodes keep their order within each vector.
vorn::VpnNodesResponse node_list(const std::map<std::string, std::vector<vorn::VpnNode>>& countries) {
  vorn::VpnNodesResponse r;
  for (const auto& [country, nodes] : countries) {
    auto& entry = (*r.mutable_nodes_by_country())[country];
    for (const auto& n : nodes) *entry.add_nodes() = n;
  }
  return r;
}

// Name and code are set to the same value, and the auth is derived from the name, e.g. "de1" gets
// "auth-de1".
vorn::VpnNode node_record(const std::string& name, const std::string& ip, std::uint16_t port,
                          const std::string& datacenter, const std::string& city, const std::string& country) {
  vorn::VpnNode n;
  n.set_name(name);
  n.set_code(name);
  n.set_ip(ip);
  n.set_country_code(country);
  n.set_is_online(true);
  n.set_datacenter(datacenter);
  n.set_city(city);
  n.mutable_hysteria()->set_port(port);
  n.mutable_hysteria()->set_auth("auth-" + name);
  return n;
}

// Both congestion rates are 12'500'000, the same figure for receive and send.
TunnelSettings tunnel_settings(const vorn::peers::NodeServer& node, std::string auth) {
  TunnelSettings s;
  s.server = node.address();
  s.port = node.port();
  s.auth = std::move(auth);
  s.cc_rx = 12'500'000;
  s.cc_tx = 12'500'000;
  s.device_id = "DEVICE";
  return s;
}

// std::call_once makes concurrent or repeated calls from many tests configure the logger only the
// first time.
void install_logger() {
  static std::once_flag once;
  std::call_once(once, [] {
    vorn::oslog::configure({.syslog = false});
    (void)setup_logger(vorn::log::LevelFilter::kDebug);
  });
}

// Counts matching lines, not occurrences: a line holding `part` twice adds 1.
std::size_t LogCapture::count(const std::string& part) const {
  std::size_t n = 0;
  for (const std::string& t : sink_.texts()) n += t.find(part) != std::string::npos;
  return n;
}

// Blocks the calling thread in 5 ms steps. It checks once more after the deadline, so a line that
// arrives just at `limit` still counts.
bool LogCapture::wait_for(const std::string& part, std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (contains(part)) return true;
    std::this_thread::sleep_for(5ms);
  }
  return contains(part);
}

// Polls through eventually(), which sleeps on the runtime, so the coroutine does not block the
// tasks that would write the line.
asio::awaitable<bool> LogCapture::wait_async(const std::string& part,
                                             std::chrono::milliseconds limit) const {
  co_return co_await eventually([&] { return contains(part); }, limit);
}

std::string LogCapture::dump() const {
  std::string out;
  for (const std::string& t : sink_.texts()) out += t + "\n";
  return out;
}

// The client is bound to the executor of the awaiting coroutine, so it shares the test's runtime.
asio::awaitable<std::shared_ptr<HysteriaClient>> make_client(TunnelSettings config,
                                                             TunnelClientSettings settings) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto ip = parse_ip_literal(config.server);
  auto client = HysteriaClient::create(config, *ip, ex, std::move(settings));
  // A failed creation throws with the client's error text.
  if (!client) throw std::runtime_error("client: " + client.error());
  co_return *client;
}

namespace {

// Replies with exactly the n bytes received, to the endpoint they came from. The 65536-byte buffer
// exceeds any UDP payload, so no datagram is cut. The loop has no exit except a failing operation.
asio::awaitable<void> echo_datagrams(std::shared_ptr<asio::ip::udp::socket> socket) {
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    asio::ip::udp::endpoint from;
    const std::size_t n = co_await socket->async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
    co_await socket->async_send_to(asio::buffer(buf.data(), n), from, asio::use_awaitable);
  }
}

}  // namespace

UdpEcho::UdpEcho(const asio::any_io_executor& ex) {
  // Binding port 0 lets the OS pick a free loopback port, read back just below for port().
  auto socket = std::make_shared<asio::ip::udp::socket>(
      ex, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  port_ = socket->local_endpoint().port();
  // task_ keeps the abort handle of the spawned echo task; the socket is owned by that task
  // through the shared pointer.
  task_ = vorn::async::AbortOnDrop(vorn::async::spawn(ex, echo_datagrams(std::move(socket)), "udp-echo").abort_handle());
}

// Same deadline scheme as LogCapture::wait_for, but it awaits a sleep instead of blocking, and it
// evaluates `cond` once more after `limit`.
asio::awaitable<bool> eventually(std::function<bool()> cond, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) co_return true;
    co_await vorn::async::sleep(5ms);
  }
  co_return cond();
}

// When the pool does not reach `pool` in wait_pool's default 10 s, the client is shut down before
// returning null, so no connection loop outlives the test.
asio::awaitable<std::shared_ptr<HysteriaClient>> connected_client(TunnelSettings config,
                                                                  TunnelClientSettings settings, std::size_t pool) {
  auto client = co_await make_client(std::move(config), std::move(settings));
  co_await client->connect();
  if (!co_await wait_pool(*client, pool)) {
    co_await client->shutdown();
    co_return nullptr;
  }
  co_return client;
}

// pool_size() is awaited, so each probe yields to the runtime; equality is exact, so a pool larger
// than `n` also keeps polling.
asio::awaitable<bool> wait_pool(const HysteriaClient& client, std::size_t n,
                                std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (co_await client.pool_size() == n) co_return true;
    co_await vorn::async::sleep(5ms);
  }
  co_return co_await client.pool_size() == n;
}

}  // namespace brimlet::hysteria::testing
