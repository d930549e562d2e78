/*
 * Shared test helpers: certificates and TLS client configs from the process-wide test PKI,
 * loopback endpoints, a polling wait, the API server, and its length-prefixed message framing.
 * FaultySocket wraps a real socket and hands out injected receive errors ahead of its datagrams,
 * and its Control is shared with the test to inject errors and learn when the socket is destroyed.
 * CaptureLogger installs a recorder that keeps every log message in memory. Setup failures throw
 * rather than return, so a test stops at once with the error text.
 */
#include "support/fixture.h"

#include <algorithm>
#include <stdexcept>

#include "ferrule/proto/crypto/tls.h"

namespace ferrule::test {

vorn::peers::TestPki& pki() { return vorn::peers::TestPki::process_pki(); }

const vorn::peers::StandardCerts& certs() { return vorn::peers::TestPki::process_certs(); }

// Trusts only the test PKI's CA; the transport settings are stored on the config as a shared const
// TransportConfig.
proto::ClientConfig client_config(std::vector<std::string> alpn, proto::TransportConfig transport) {
  auto verifier = proto::crypto::TrustStoreVerifier::with_roots(pki().ca_pem());
  if (!verifier) throw std::runtime_error("verifier: " + verifier.error());
  auto tls = proto::crypto::QuicClientConfig::create({std::move(alpn), *verifier});
  if (!tls) throw std::runtime_error("TLS: " + tls.error().to_string());
  proto::ClientConfig config(*tls);
  config.transport = std::make_shared<const proto::TransportConfig>(std::move(transport));
  return config;
}

proto::SocketAddr loopback(uint16_t port) { return proto::SocketAddr::v4({127, 0, 0, 1}, port); }

Endpoint client_endpoint(const asio::any_io_executor& ex, const proto::ClientConfig& config, bool slow) {
  // Port 0 lets the kernel choose the local port.
  auto ep = Endpoint::client_with_udp_config(ex, loopback(0), slow);
  if (!ep) throw std::runtime_error("endpoint: " + ep.error().to_string());
  ep->set_default_client_config(config);
  return std::move(*ep);
}

// done is checked before each sleep, so a condition that already holds returns at once. Otherwise
// it polls every 10 ms and returns false after limit instead of failing the test itself.
asio::awaitable<bool> eventually(std::function<bool()> done, std::chrono::milliseconds limit) {
  const auto end = vorn::async::Clock::now() + limit;
  while (!done()) {
    if (vorn::async::Clock::now() >= end) co_return false;
    co_await vorn::async::sleep(10ms);
  }
  co_return true;
}

std::unique_ptr<vorn::peers::ApiServer> api_server(vorn::peers::ApiOptions options) {
  // Every server uses the same "good" certificate pair from the process-wide certs.
  options.quic.cert_file = certs().good.cert_file;
  options.quic.key_file = certs().good.key_file;
  auto server = std::make_unique<vorn::peers::ApiServer>(std::move(options));
  if (auto r = server->start(); !r) throw std::runtime_error("API server: " + r.error());
  return server;
}

proto::ClientConfig api_client_config(proto::TransportConfig transport) {
  return client_config({"vornvpn"}, std::move(transport));
}

std::string frame(const vorn::PbMessage& message) {
  const std::string body = message.SerializeAsString();
  // A 4-byte big-endian length prefix, then the body: a 300-byte body gets the prefix bytes 0x00
  // 0x00 0x01 0x2C.
  const uint32_t n = static_cast<uint32_t>(body.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  return out + body;
}

vorn::PbMessage message(vorn::MessageType type, const std::string& request_id) {
  vorn::PbMessage m;
  m.set_type(type);
  m.set_request_id(request_id);
  return m;
}

asio::awaitable<vorn::Result<Connection, ConnectionError>> connect(Endpoint& endpoint, proto::SocketAddr remote,
                                                                     std::string server_name) {
  // Failing to start a connection throws, while a handshake that completes with an error is
  // returned for the caller to assert on.
  auto connecting = endpoint.connect(remote, server_name);
  if (!connecting) throw std::runtime_error("connect: " + connecting.error().to_string());
  // The 10 s limit turns a stalled handshake into a thrown error instead of a hung test.
  auto r = co_await vorn::async::timeout(10s, std::move(*connecting).wait());
  if (!r) throw std::runtime_error("handshake timed out");
  co_return std::move(*r);
}

asio::awaitable<vorn::Result<vorn::PbMessage, std::string>> exchange(const Connection& conn,
                                                                     const vorn::PbMessage& request) {
  auto streams = co_await conn.open_bi();
  if (!streams) co_return vorn::err("open_bi: " + streams.error().to_string());
  auto& [send, recv] = *streams;
  const std::string req = frame(request);
  auto w = co_await send.write_all(std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
  if (!w) co_return vorn::err("write: " + w.error().to_string());
  if (auto f = send.finish(); !f) co_return vorn::err("finish: " + f.error().to_string());
  uint8_t len[4];
  auto h = co_await recv.read_exact(len);
  if (!h) co_return vorn::err("read length: " + h.error().to_string());
  // Decodes the prefix the way frame() encodes it: bytes 0, 0, 1, 0x2C give a 300-byte body, which
  // is then read exactly.
  std::string body(size_t{len[0]} << 24 | size_t{len[1]} << 16 | size_t{len[2]} << 8 | len[3], '\0');
  auto b = co_await recv.read_exact(std::span(reinterpret_cast<uint8_t*>(body.data()), body.size()));
  if (!b) co_return vorn::err("read body: " + b.error().to_string());
  vorn::PbMessage reply;
  if (!reply.ParseFromString(body)) co_return vorn::err(std::string("undecodable reply"));
  co_return reply;
}

// ---- FaultySocket ------------------------------------------------------------------------------

void FaultySocket::Control::inject_recv_error(int os_error) {
  // The waker is copied under the lock and woken after the lock is released, so whatever it wakes
  // can take mu in poll_recv.
  Waker w;
  {
    std::lock_guard lock(mu);
    errors.push_back(os_error);
    w = receiver;
  }
  w.wake();
}

std::shared_ptr<FaultySocket::Control> FaultySocket::control() {
  // Links the oneshot pair: the destructor sends on on_destroy, and a test can await destroyed to
  // learn that the socket is gone.
  auto c = std::make_shared<Control>();
  auto [tx, rx] = vorn::async::oneshot<std::monostate>();
  c->on_destroy = std::move(tx);
  c->destroyed = std::move(rx);
  return c;
}

FaultySocket::~FaultySocket() {
  // The wrapped socket is released before the signal, so anyone woken through destroyed finds it
  // already closed.
  inner_.reset();
  std::lock_guard lock(control_->mu);
  (void)control_->on_destroy.send(std::monostate{});
}

Endpoint FaultySocket::endpoint(const asio::any_io_executor& ex, const proto::ClientConfig& config,
                                const std::shared_ptr<Control>& control) {
  auto runtime = std::make_shared<AsyncRuntimeAdapter>(ex);
  asio::ip::udp::socket s(ex, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  auto wrapped = runtime->wrap_udp_socket_with_config(std::move(s), false);
  if (!wrapped) throw std::runtime_error("wrap: " + wrapped.error().to_string());
  auto ep = Endpoint::new_with_abstract_socket(
      proto::EndpointConfig(), std::make_unique<FaultySocket>(std::move(*wrapped), control), runtime);
  if (!ep) throw std::runtime_error("endpoint: " + ep.error().to_string());
  ep->set_default_client_config(config);
  return std::move(*ep);
}

Poll<vorn::Result<size_t, IoError>> FaultySocket::poll_recv(const Waker& waker,
                                                            std::span<const std::span<uint8_t>> bufs,
                                                            std::span<udp::RecvInfo> meta) {
  {
    std::lock_guard lock(control_->mu);
    // The waker is stored on every poll, even one that returns an error, so inject_recv_error
    // always wakes the latest receiver.
    control_->receiver = waker;
    // Injected errors come out first in, first out, one per poll; the real socket is read only
    // once the queue is empty.
    if (!control_->errors.empty()) {
      const int e = control_->errors.front();
      control_->errors.pop_front();
      return vorn::err(IoError::from_errno(e));
    }
  }
  return inner_->poll_recv(waker, bufs, meta);
}

// ---- CaptureLogger -----------------------------------------------------------------------------

namespace {
class Recorder : public vorn::log::Logger {
 public:
  explicit Recorder(std::shared_ptr<CaptureLogger::Shared> shared) : shared_(std::move(shared)) {}
  // Accepts every level and target, so set_max_level alone does the filtering.
  bool enabled(vorn::log::Level, std::string_view) const override { return true; }
  void log(const vorn::log::Record& r) override {
    std::lock_guard lock(shared_->mutex);
    shared_->messages.emplace_back(r.message);
  }
  void flush() override {}

 private:
  std::shared_ptr<CaptureLogger::Shared> shared_;
};
}  // namespace

CaptureLogger::CaptureLogger(vorn::log::LevelFilter level) : shared_(std::make_shared<Shared>()) {
  // Resets before installing the Recorder, and the destructor resets again, so the Recorder only
  // receives messages while this CaptureLogger lives.
  vorn::log::reset_for_tests();
  (void)vorn::log::set_logger(std::make_unique<Recorder>(shared_));
  vorn::log::set_max_level(level);
}

CaptureLogger::~CaptureLogger() { vorn::log::reset_for_tests(); }

std::vector<std::string> CaptureLogger::messages() const {
  std::lock_guard lock(shared_->mutex);
  // Returns a copy taken under the lock, so callers can go through it while other threads keep
  // logging.
  return shared_->messages;
}

bool CaptureLogger::contains(const std::string& text) const { return count(text) > 0; }

size_t CaptureLogger::count(const std::string& text) const {
  auto all = messages();
  // Counts messages equal to text, not messages containing it, so contains() needs an exact match
  // too.
  return static_cast<size_t>(std::count(all.begin(), all.end(), text));
}

}  // namespace ferrule::test
