// The two local proxy listeners on an engine runtime of their own thread, with a dispatcher
// whose only outbound records every session and dials loopback destinations directly (names
// ending in ".test" resolve to 127.0.0.1 from the DNS cache; loopback address literals, also
// as names, are taken as they are); anything else is refused without leaving the machine.
#pragma once

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "brimlet/dispatcher.h"
#include "brimlet/dns_client.h"
#include "brimlet/logger.h"
#include "brimlet/proxy/direct.h"
#include "brimlet/proxy/http_connect.h"
#include "brimlet/proxy/socks5.h"
#include "brimlet/router.h"
#include "vorn/async/runtime.h"
#include "vorn/oslog/oslog.h"

namespace brimlet::testing {

// Each stream session is recorded under `mutex_`, because the test thread reads `sessions()` while
// the runtime thread appends. Only loopback destinations are handed on to the wrapped direct
// outbound; every other destination gets an error.
class RecordingOutbound final : public OutboundHandler {
 public:
  // `own`: the proxies' addresses, which the direct dial refuses as the engine's does.
  explicit RecordingOutbound(std::shared_ptr<const OwnListeners> own)
      : OutboundHandler(std::string(kDirectTag)), direct_(direct_settings(std::move(own))) {}
  // Reports the direct kind, matching the `kDirectTag` given to the base constructor.
  OutboundKind kind() const override { return OutboundKind::kDirect; }

  asio::awaitable<IoResult<StreamOutcome>> handle_stream(Session session, ProxyStream& inbound,
                                                         std::shared_ptr<DnsClient> dns) override {
    {
      std::lock_guard lock(mutex_);
      // The session is recorded before the routing check, so refused destinations also show up in
      // `sessions()`.
      sessions_.push_back(session);
    }
    // `d` refers into `session`, so `ip` and `loopback` must be worked out before `session` is
    // moved into the direct call below.
    const SocksAddr& d = session.destination;
    const std::optional<asio::ip::address> ip = d.ip() ? d.ip() : parse_ip_literal(d.host());
    const bool loopback = ip ? ip->is_loopback() : d.host().ends_with(".test");
    if (!loopback) co_return vorn::err(IoError::other("not routed in this test"));
    co_return co_await direct_.handle_stream(std::move(session), inbound, std::move(dns));
  }
  asio::awaitable<IoResult<DatagramOutcome>> handle_datagram(Session,
                                                             std::shared_ptr<DnsClient>) override {
    // Every datagram session is refused, whatever its destination.
    co_return vorn::err(IoError::other("not routed in this test"));
  }

  std::vector<Session> sessions() const {
    std::lock_guard lock(mutex_);
    // Returns a copy taken under the lock, so callers can iterate it while the runtime thread
    // keeps appending.
    return sessions_;
  }

 private:
  // Only `own_listeners` is set; the rest of `DirectSettings` keeps its defaults.
  static DirectSettings direct_settings(std::shared_ptr<const OwnListeners> own) {
    DirectSettings s;
    s.own_listeners = std::move(own);
    return s;
  }

  DirectOutbound direct_;
  // Declared mutable so that the const `sessions()` can lock it.
  mutable std::mutex mutex_;
  std::vector<Session> sessions_;
};

// The constructor blocks until the runtime thread reports both bound ports, which are 0 if a bind
// failed. `stop()` signals shutdown and joins that thread; the destructor calls it again, and the
// second call does nothing.
class ProxyHarness {
 public:
  explicit ProxyHarness(LocalProxySettings settings = {}) : settings_(settings) {
    vorn::oslog::configure({.syslog = false});
    (void)setup_logger(vorn::log::LevelFilter::kDebug);
    std::promise<std::pair<std::uint16_t, std::uint16_t>> ports;
    auto bound = ports.get_future();
    // The lambda owns the promise for the whole `block_on`, so the pointer handed to `serve` stays
    // valid as long as `serve` runs.
    thread_ = std::thread([this, p = std::move(ports)]() mutable {
      vorn::async::CurrentThreadRuntime rt;
      rt.block_on(serve(this, &p));
    });
    // Waits until `serve` sets the value, including the {0, 0} it sets when a bind fails.
    auto [socks, http] = bound.get();
    socks_port_ = socks;
    http_port_ = http;
  }
  ~ProxyHarness() { stop(); }
  ProxyHarness(const ProxyHarness&) = delete;
  ProxyHarness& operator=(const ProxyHarness&) = delete;

  std::uint16_t socks_port() const { return socks_port_; }
  std::uint16_t http_port() const { return http_port_; }
  std::vector<Session> sessions() const { return outbound_->sessions(); }
  const vorn::oslog::CaptureSink& log() const { return log_; }

  // Waits for an engine log line containing `part`.
  bool wait_log(const std::string& part) const {
    // 3000 polls 10 ms apart, so this gives up after roughly 30 s.
    for (int i = 0; i < 3000; ++i) {
      if (log_.contains(part)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  void stop() {
    // `joinable()` is false once the thread has been joined, which makes an explicit `stop()`
    // followed by the destructor safe.
    if (!thread_.joinable()) return;
    (void)shutdown_.send({});
    thread_.join();
  }

 private:
  static asio::awaitable<void> serve(ProxyHarness* self,
                                     std::promise<std::pair<std::uint16_t, std::uint16_t>>* ports) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    auto dns = std::make_shared<DnsClient>(DnsClient::Settings{});
    for (const char* name : {"origin.test", "a.test", "b.test"}) {
      dns->cache_insert(name, CacheEntry{{asio::ip::make_address("127.0.0.1")},
                                         std::chrono::steady_clock::now() + std::chrono::hours(1)});
    }
    auto outbounds = std::make_shared<OutboundManager>(std::string(kDirectTag));
    // The recording outbound is the only one added, and it is added under the manager's default
    // tag.
    outbounds->add(self->outbound_);
    auto router = std::make_shared<Router>(std::vector<Router::Rule>{}, dns, false);
    auto dispatcher = std::make_shared<Dispatcher>(outbounds, router, dns);
    // Port 0 lets the system pick a free port for each listener; the chosen ports are read back
    // through `local_addr()`.
    const SocketAddr any_port(asio::ip::make_address("127.0.0.1"), 0);
    IoResult<TcpListener> socks_bound = TcpListener::bind(ex, any_port);
    IoResult<TcpListener> http_bound = TcpListener::bind(ex, any_port);
    if (!socks_bound || !http_bound) {
      // Setting a value before returning keeps the constructor from waiting forever on the future.
      ports->set_value({0, 0});
      co_return;
    }
    // Both listeners know each other, as the engine's do.
    LocalProxySettings settings = self->settings_;
    // `own_` is the same object the outbound's direct settings were built with.
    settings.own_listeners = self->own_;
    auto socks = std::make_shared<Socks5Listener>(std::move(*socks_bound), dispatcher,
                                                  self->shutdown_.subscribe(), settings);
    auto http = std::make_shared<HttpProxyListener>(std::move(*http_bound), dispatcher,
                                                    self->shutdown_.subscribe(), settings);
    ports->set_value({socks->local_addr().port, http->local_addr().port});
    // Awaits both listen loops together; `block_on` returns once they have ended.
    co_await (socks->listen() && http->listen());
  }

  LocalProxySettings settings_;
  vorn::oslog::CaptureSink log_;
  // Must stay declared before `outbound_`, whose initializer reads it.
  std::shared_ptr<OwnListeners> own_ = std::make_shared<OwnListeners>();
  std::shared_ptr<RecordingOutbound> outbound_ = std::make_shared<RecordingOutbound>(own_);
  // Only the sender is kept; each listener gets its own receiver through `subscribe()`.
  ShutdownSender shutdown_ = shutdown_signal().first;
  std::thread thread_;
  // Stays 0 until the constructor copies in the ports reported by the runtime thread.
  std::uint16_t socks_port_ = 0;
  std::uint16_t http_port_ = 0;
};

}  // namespace brimlet::testing
