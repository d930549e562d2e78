// Stand-ins for what surrounds an engine start: the provider's packet and ready callbacks,
// a tunnel client whose first connection the test decides, a TUN inbound whose readiness the
// test decides, and the engine thread itself.
#pragma once

#include <gtest/gtest.h>

#include <asio/this_coro.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "brimlet/brimlet.h"
#include "brimlet/runtime.h"
#include "vorn/async/oneshot.h"
#include "vorn/oslog/oslog.h"
#include "vorn/testing/bounded_wait.h"

namespace brimlet::testing {

// A packet source with nothing to read and a sink that takes everything.
inline std::int32_t idle_read(void*, std::uint8_t*, std::int32_t) { return 0; }
inline std::int32_t accept_write(void*, const std::uint8_t*, std::int32_t len) { return len; }

// The provider's ready callback: counts its calls.
class ReadyProbe {
 public:
  static void on_ready() {
    std::lock_guard lock(mutex());
    ++count();
    cv().notify_all();
  }
  static int calls() {
    std::lock_guard lock(mutex());
    return count();
  }
  static bool wait_calls(int n) {
    std::unique_lock lock(mutex());
    return cv().wait_for(lock, std::chrono::seconds(60), [&] { return count() >= n; });
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::condition_variable& cv() {
    static std::condition_variable c;
    return c;
  }
  static int& count() {
    static int n = 0;
    return n;
  }
};

// A one-way signal a test thread sends and an engine task awaits.
struct Gate {
  Gate() {
    auto [tx, rx] = vorn::async::oneshot<std::monostate>();
    sender = std::move(tx);
    receiver = std::move(rx);
  }
  void open() { (void)sender.send({}); }
  void drop() { sender = {}; }
  vorn::async::OneshotSender<std::monostate> sender;
  vorn::async::OneshotReceiver<std::monostate> receiver;
  std::atomic<bool> passed{false};  // set by the waiter once it acted on the gate
};

// A tunnel client whose connection loop fires (or drops) the first-connection signal when
// its gate opens (or is dropped); its outbound refuses every session.
class FakeTunnelClient final : public hysteria::TunnelClient {
 public:
  enum class Connect { kFire, kDrop };
  explicit FakeTunnelClient(Connect mode) : mode_(mode) {}

  std::shared_ptr<OutboundHandler> outbound(std::string tag, std::vector<SocketAddr> servers) override {
    servers_ = servers;
    return std::make_shared<hysteria::UnavailableTunnelOutbound>(std::move(tag));
  }
  asio::awaitable<void> activate() override {
    activated = true;
    co_return;
  }
  asio::awaitable<void> run_fastest_mode() override { co_return; }
  asio::awaitable<void> connect() override { return connect_when(mode_, gate); }

  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::atomic<bool> activated{false};
  std::vector<SocketAddr> servers_;

 private:
  static asio::awaitable<void> connect_when(Connect mode, std::shared_ptr<Gate> gate) {
    (void)co_await gate->receiver.recv();
    std::optional<FirstConnectedSender> first = take_first_connected_sender();
    if (first && mode == Connect::kFire) (void)first->send({});
    gate->passed = true;
  }

  Connect mode_;
};

// A TUN inbound that reports ready when its gate opens (or ends without it when the gate
// is dropped), then runs until shutdown.
inline asio::awaitable<void> fake_tun(std::shared_ptr<Gate> gate, ShutdownReceiver shutdown,
                                      vorn::async::OneshotSender<std::monostate> ready) {
  auto opened = co_await gate->receiver.recv();
  if (!opened) co_return;
  (void)ready.send({});
  (void)co_await shutdown.recv();
}

// Runs a start on a thread of its own, as the provider's engine thread does.
class EngineThread {
 public:
  explicit EngineThread(std::function<int()> run)
      : future_(std::async(std::launch::async, std::move(run))) {}
  ~EngineThread() {
    // A start that never returns leaves nothing to do but end the test program, saying so.
    if (future_.valid() && !vorn::bounded_wait::ready_within(future_, "the engine's start to return")) std::abort();
  }
  // The start's result, once it returned (within a generous bound).
  std::optional<int> result(std::chrono::seconds within = std::chrono::seconds(60)) {
    if (future_.wait_for(within) != std::future_status::ready) return std::nullopt;
    return future_.get();
  }
  bool running() const {
    return future_.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
  }

 private:
  std::future<int> future_;
};

// Waits until the capture holds a text containing `part`.
inline bool wait_log(const vorn::oslog::CaptureSink& log, const std::string& part) {
  for (int i = 0; i < 6000; ++i) {
    if (log.contains(part)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A loopback port free at the time of the call.
inline std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

}  // namespace brimlet::testing
