// What the service's tests share: the test PKI, test servers on loopback, link settings with
// shrunk timings, envelopes, and a recorder of the service's log lines.
#pragma once

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <vorn/proto/VornAPI.pb.h>

#include "vorn/api/link_settings.h"
#include "vorn/async/testing/run.h"
#include "vorn/async/time.h"
#include "vorn/oslog/log.h"
#include "vorn/peers/api_server.h"
#include "vorn/peers/dns_server.h"
#include "vorn/peers/test_pki.h"

namespace vorn::api::test {

using namespace std::chrono_literals;
using vorn::async::testing::run_multi;

inline constexpr const char* kApiHost = "api.vorn.test";

peers::TestPki& pki();
const peers::StandardCerts& certs();

// A started API server on `address` with the good certificate, or `cert` when given.
std::unique_ptr<peers::ApiServer> api_server(peers::ApiOptions options = {}, const peers::CertFiles* cert = nullptr);
// A started DNS server on 127.0.0.1 that knows api.vorn.test as 127.0.0.1.
std::unique_ptr<peers::DnsServer> dns_server();

// The backoff and the stability period shrunk, limits on answers that come roomy, the
// resolver pointed at `dns_port` on 127.0.0.1.
LinkSettings fast_link(std::uint16_t dns_port);

PbMessage message(MessageType type, const std::string& request_id);

// Records every line the code logs (the process's logger) while it lives.
class LogRecorder {
 public:
  LogRecorder();
  ~LogRecorder();
  std::vector<std::string> lines() const;
  bool contains(const std::string& part) const;
  std::size_t count(const std::string& part) const;
  // Waits (on the calling coroutine's runtime) until a line holds `part`.
  asio::awaitable<bool> wait_for(std::string part, std::chrono::milliseconds limit = 30s) const;

  struct Shared {
    mutable std::mutex mutex;
    std::vector<std::string> lines;
  };

 private:
  std::shared_ptr<Shared> shared_;
};

// Polls `done` every 5 ms until it holds or `limit` passed. The limit is only there to end a
// test that went wrong: a loaded machine must never reach it.
template <class F>
asio::awaitable<bool> eventually(F done, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) co_return false;
    co_await vorn::async::sleep(5ms);
  }
  co_return true;
}

// CPU time (user and system) the process has used so far.
std::chrono::microseconds process_cpu_time();

}  // namespace vorn::api::test
