// What the tunnel client's tests share: the test PKI and settings that trust it with shrunk
// timings, test nodes on loopback, the engine's logger with a capture of its lines, and a
// client built on the test's runtime.
#pragma once

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "brimlet/config/config.h"
#include "brimlet/proxy/hysteria/tunnel_client_settings.h"
#include "hysteria_client.h"
#include "vorn/async/task.h"
#include "vorn/async/testing/run.h"
#include "vorn/oslog/oslog.h"
#include "vorn/peers/api_server.h"
#include "vorn/peers/dns_server.h"
#include "vorn/peers/node_server.h"
#include "vorn/peers/test_pki.h"

namespace brimlet::hysteria::testing {

using namespace std::chrono_literals;
using vorn::async::testing::run;

vorn::peers::TestPki& pki();
const vorn::peers::StandardCerts& certs();

// Trusting the test CA, with timings short enough for tests.
TunnelClientSettings test_settings();

// A node on `address` (127.0.0.1 by default) with the good leaf (or `cert`), started.
std::unique_ptr<vorn::peers::NodeServer> start_node(vorn::peers::NodeOptions options = {},
                                                    const vorn::peers::CertFiles* cert = nullptr);

// The tunnel outbound's settings for a node.
TunnelSettings tunnel_settings(const vorn::peers::NodeServer& node, std::string auth = "secret");

// Installs the engine's logger (debug level) once per process; every test captures its lines.
void install_logger();

// Log lines (as "[LEVEL] message") captured since the capture started.
class LogCapture {
 public:
  // `install`: the test installs the logger itself; an engine start installs its own.
  explicit LogCapture(bool install = true) {
    vorn::oslog::configure({.syslog = false});
    if (install) install_logger();
  }
  bool contains(const std::string& part) const { return sink_.contains(part); }
  std::size_t count(const std::string& part) const;
  std::vector<std::string> texts() const { return sink_.texts(); }
  // Waits (polling, within `limit`) until a line contains `part`.
  bool wait_for(const std::string& part, std::chrono::milliseconds limit = 30s) const;
  // Waits inside a coroutine, letting the runtime's tasks go on.
  asio::awaitable<bool> wait_async(const std::string& part, std::chrono::milliseconds limit = 30s) const;
  std::string dump() const;
  void clear() { sink_.clear(); }

 private:
  vorn::oslog::CaptureSink sink_;
};

// A test API server on 127.0.0.1 with the good leaf, started.
std::unique_ptr<vorn::peers::ApiServer> start_api(vorn::peers::ApiOptions options = {});
// A test DNS server on 127.0.0.1 that knows api.vorn.test as 127.0.0.1, started.
std::unique_ptr<vorn::peers::DnsServer> start_dns();

// A node-list response with one country per entry of `countries`.
vorn::VpnNodesResponse node_list(const std::map<std::string, std::vector<vorn::VpnNode>>& countries);
// A node record: online, with tunnel settings.
vorn::VpnNode node_record(const std::string& name, const std::string& ip, std::uint16_t port,
                          const std::string& datacenter = "", const std::string& city = "",
                          const std::string& country = "US");

// A client for `node` on the current runtime (not connected yet).
asio::awaitable<std::shared_ptr<HysteriaClient>> make_client(TunnelSettings config,
                                                             TunnelClientSettings settings = test_settings());

// A client whose connection loop runs and whose pool holds `pool` connections; nothing when
// the pool did not come up within 10 s.
asio::awaitable<std::shared_ptr<HysteriaClient>> connected_client(TunnelSettings config,
                                                                  TunnelClientSettings settings = test_settings(),
                                                                  std::size_t pool = 1);

// Polls until the client's pool holds `n` connections (within `limit`).
asio::awaitable<bool> wait_pool(const HysteriaClient& client, std::size_t n,
                                std::chrono::milliseconds limit = 10s);

// Echoes every datagram back to its sender, on 127.0.0.1, on the current runtime. The socket
// is shared with the serving task, so that the echo may go before the task has ended.
class UdpEcho {
 public:
  explicit UdpEcho(const asio::any_io_executor& ex);
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_ = 0;
  vorn::async::AbortOnDrop task_;
};

// Polls `cond` on the runtime until it holds (within `limit`).
asio::awaitable<bool> eventually(std::function<bool()> cond, std::chrono::milliseconds limit = 30s);

}  // namespace brimlet::hysteria::testing
