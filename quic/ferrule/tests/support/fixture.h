// What the async layer's tests share: a runtime to run a coroutine body on, the test PKI and
// client settings that trust it, client endpoints on loopback, a socket that fails on
// request, and a log recorder.
#pragma once

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "ferrule/connection.h"
#include "ferrule/endpoint.h"
#include "ferrule/proto/config.h"
#include "ferrule/runtime.h"
#include "vorn/async/notify.h"
#include "vorn/async/oneshot.h"
#include "vorn/async/runtime.h"
#include "vorn/async/testing/run.h"
#include "vorn/async/time.h"
#include "vorn/oslog/log.h"
#include "vorn/peers/api_server.h"
#include "vorn/peers/test_pki.h"

namespace ferrule::test {

using namespace std::chrono_literals;

using vorn::async::testing::run;
using vorn::async::testing::run_multi;

vorn::peers::TestPki& pki();
const vorn::peers::StandardCerts& certs();

// Client settings trusting the test CA.
proto::ClientConfig client_config(std::vector<std::string> alpn, proto::TransportConfig transport = {});
// 127.0.0.1:port
proto::SocketAddr loopback(uint16_t port);
// An endpoint on 127.0.0.1, any port, with `config` as its default client settings.
Endpoint client_endpoint(const asio::any_io_executor& ex, const proto::ClientConfig& config, bool slow = false);

// A test API server (ALPN "vornvpn") on 127.0.0.1 with a good certificate, started.
std::unique_ptr<vorn::peers::ApiServer> api_server(vorn::peers::ApiOptions options = {});
// The API server's client settings.
proto::ClientConfig api_client_config(proto::TransportConfig transport = {});
// A request as the API link frames it: 4-byte big-endian length, then the message.
std::string frame(const vorn::PbMessage& message);
vorn::PbMessage message(vorn::MessageType type, const std::string& request_id);
// Connects and waits for the handshake (10 s).
asio::awaitable<vorn::Result<Connection, ConnectionError>> connect(Endpoint& endpoint, proto::SocketAddr remote,
                                                                     std::string server_name = "127.0.0.1");
// One request on a new stream and its framed answer: the decoded reply, or why not.
asio::awaitable<vorn::Result<vorn::PbMessage, std::string>> exchange(const Connection& conn,
                                                                     const vorn::PbMessage& request);

// Polls `done` every 10 ms until it holds or `limit` passed; for state that only another
// thread (a test server) changes.
asio::awaitable<bool> eventually(std::function<bool()> done, std::chrono::milliseconds limit = 10s);

// A socket that passes everything to a real one, except receive errors queued by the test,
// and that reports its destruction (the endpoint's end).
class FaultySocket final : public AsyncUdpSocket {
 public:
  struct Control {
    // Returned by the next receives, in order; waking the receiver.
    void inject_recv_error(int os_error);
    // Completes when the socket was destroyed.
    vorn::async::OneshotReceiver<std::monostate> destroyed;

    std::mutex mu;
    std::deque<int> errors;
    Waker receiver;
    vorn::async::OneshotSender<std::monostate> on_destroy;
  };

  FaultySocket(std::unique_ptr<AsyncUdpSocket> inner, std::shared_ptr<Control> control)
      : inner_(std::move(inner)), control_(std::move(control)) {}
  ~FaultySocket() override;

  // An endpoint over a faulty socket on 127.0.0.1.
  static Endpoint endpoint(const asio::any_io_executor& ex, const proto::ClientConfig& config,
                           const std::shared_ptr<Control>& control);
  static std::shared_ptr<Control> control();

  std::unique_ptr<UdpSender> create_sender() override { return inner_->create_sender(); }
  Poll<vorn::Result<size_t, IoError>> poll_recv(const Waker& waker, std::span<const std::span<uint8_t>> bufs,
                                                std::span<udp::RecvInfo> meta) override;
  vorn::Result<proto::SocketAddr, IoError> local_addr() const override { return inner_->local_addr(); }
  size_t max_receive_segments() const override { return inner_->max_receive_segments(); }
  bool may_fragment() const override { return inner_->may_fragment(); }

 private:
  std::unique_ptr<AsyncUdpSocket> inner_;
  std::shared_ptr<Control> control_;
};

// Records log lines (from `level` up) for tests that check them.
class CaptureLogger {
 public:
  explicit CaptureLogger(vorn::log::LevelFilter level = vorn::log::LevelFilter::kInfo);
  ~CaptureLogger();
  std::vector<std::string> messages() const;
  bool contains(const std::string& text) const;
  size_t count(const std::string& text) const;

  struct Shared {
    mutable std::mutex mutex;
    std::vector<std::string> messages;
  };

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace ferrule::test
