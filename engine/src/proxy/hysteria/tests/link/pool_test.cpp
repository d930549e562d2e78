// The connection pool and its loop against test nodes: reconnects after the node's close or
// restart, the backoff and its reset, batched requests, stream opens that race the first pool
// or find no room, stalled request headers with their diagnoses, and the stop.
#include <gtest/gtest.h>

#include "brimlet/proxy/hysteria/client_state.h"
#include "brimlet/runtime.h"
#include "node_link.h"
#include "shared_state.h"
#include "stream_header.h"
#include "entry/servers.h"
#include "support/tunnel_fixture.h"
#include "vorn/async/task.h"
#include "vorn/async/time.h"

namespace brimlet::hysteria {
namespace {

using namespace testing;
using vorn::peers::NodeOptions;
using vorn::peers::NodeServer;

// Opens a stream with its request header written.
asio::awaitable<bool> one_stream(HysteriaClient& client) {
  auto s = co_await client.tcp_connect(SocksAddr(asio::ip::make_address("127.0.0.1"), 9));
  co_return s.has_value();
}

TEST(Pool, FirstPoolFiresTheEngineSignalOnce) {
  LogCapture log;
  auto node = start_node();
  run([](const NodeServer& node, LogCapture& log) -> asio::awaitable<void> {
    auto [tx, rx] = vorn::async::oneshot<std::monostate>();
    set_first_connected_sender(std::move(tx));
    auto client = co_await make_client(tunnel_settings(node));
    co_await client->connect();
    EXPECT_TRUE((co_await rx.recv()).has_value());
    CO_ASSERT_TRUE(co_await wait_pool(*client, 1));
    EXPECT_TRUE(log.contains("[INFO] [Hysteria] QUIC 连接建立并认证成功 ["));
    EXPECT_TRUE(log.contains("[INFO] [Brimlet] Hysteria 首次连接成功"));
    // Taking the receiver again is a programming error that changes nothing.
    co_await client->connect();
    EXPECT_TRUE(log.contains("[ERROR] reconnect_rx already taken"));
    co_await client->shutdown();
  }(*node, log));
  EXPECT_EQ(log.count("首次连接成功"), 1u);
}

TEST(Pool, NodeCloseCausesOneGlobalReconnect) {
  LogCapture log;
  auto node = start_node();
  run([](NodeServer& node, LogCapture& log) -> asio::awaitable<void> {
    auto client = co_await connected_client(tunnel_settings(node));
    CO_ASSERT_TRUE(client != nullptr);
    node.close_connections(0, "maintenance");
    CO_ASSERT_TRUE(co_await log.wait_async("-> 触发全局重连"));
    CO_ASSERT_TRUE(co_await eventually([&] { return node.handshakes() == 2; }));
    CO_ASSERT_TRUE(co_await wait_pool(*client, 1));
    EXPECT_TRUE(co_await one_stream(*client));
    co_await client->shutdown();
  }(*node, log));
  EXPECT_EQ(log.count("-> 触发全局重连"), 1u) << log.dump();
  EXPECT_TRUE(log.contains("[WARN] [Hysteria] 连接关闭 [127.0.0.1]: closed by peer: maintenance (code 0) -> 触发全局重连"))
      << log.dump();
}

TEST(Pool, NodeRestartedOnItsPortBringsThePoolBack) {
  LogCapture log;
  auto node = start_node();
  const std::uint16_t port = node->port();
  TunnelClientSettings s = test_settings();
  s.node_idle_timeout = 600ms;
  s.node_keep_alive = 100ms;
  run([](std::unique_ptr<NodeServer>& node, std::uint16_t port, TunnelClientSettings s,
         LogCapture& log) -> asio::awaitable<void> {
    auto client = co_await connected_client(tunnel_settings(*node), s);
    CO_ASSERT_TRUE(client != nullptr);
    node->stop();
    CO_ASSERT_TRUE(co_await log.wait_async("timed out -> 触发全局重连"));
    CO_ASSERT_TRUE(co_await log.wait_async("[Hysteria] 第 1 次重连，0.2s 后尝试..."));
    NodeOptions o;
    o.quic.port = port;
    node = start_node(o);
    CO_ASSERT_TRUE(co_await wait_pool(*client, 1));
    EXPECT_TRUE(co_await one_stream(*client));
    co_await client->shutdown();
  }(node, port, s, log));
}

TEST(Pool, BackoffGrowsAndAResetEndsItAtOnce) {
  LogCapture log;
  auto node = start_node();
  node->set_black_hole(true);
  TunnelClientSettings s = test_settings();
  s.handshake_timeout = 2s;  // the handshake after the reset must not run out on a loaded machine
  s.backoff_unit = 5s;       // a first wait of 20 s: long enough that only the reset can end it
  run([](NodeServer& node, TunnelClientSettings s, LogCapture& log) -> asio::awaitable<void> {
    auto client = co_await make_client(tunnel_settings(node), s);
    co_await client->connect();
    CO_ASSERT_TRUE(co_await log.wait_async("[Hysteria] 第 1 次重连，20s 后尝试..."));
    // A plain request does not shorten the wait.
    trigger_reconnect();
    co_await vorn::async::sleep(300ms);
    EXPECT_FALSE(log.contains("收到 reset_backoff 信号"));
    node.set_black_hole(false);
    trigger_reconnect_reset_backoff();
    CO_ASSERT_TRUE(co_await log.wait_async("[INFO] [Hysteria] 收到 reset_backoff 信号，立即重连"));
    CO_ASSERT_TRUE(co_await wait_pool(*client, 1, 15s));
    co_await client->shutdown();
  }(*node, s, log));
  EXPECT_TRUE(log.contains("[WARN] [Hysteria] 连接失败 ("));
  EXPECT_TRUE(log.contains("ms), 下次: 20s"));
}

TEST(Pool, RequestsQueuedDuringAConnectCauseOneReconnect) {
  LogCapture log;
  NodeOptions o;
  o.quic.handshake_delay = 300ms;
  auto node = start_node(o);
  run([](NodeServer& node, LogCapture& log) -> asio::awaitable<void> {
    auto client = co_await make_client(tunnel_settings(node));
    co_await client->connect();
    CO_ASSERT_TRUE(co_await log.wait_async("[Hysteria] 连接中 port="));
    for (int i = 0; i < 3; ++i) trigger_reconnect();
    CO_ASSERT_TRUE(co_await eventually([&] { return node.handshakes() == 2; }));
    CO_ASSERT_TRUE(co_await wait_pool(*client, 1));
    co_await vorn::async::sleep(800ms);  // room for a wrong third connect
    EXPECT_EQ(node.handshakes(), 2u);
    co_await client->shutdown();
  }(*node, log));
  EXPECT_EQ(log.count("[Hysteria] 收到重连信号，关闭 1 个连接"), 1u) << log.dump();
  EXPECT_TRUE(log.contains("[Hysteria] 连接淘汰 [127.0.0.1], 原因: 重连, closed")) << log.dump();
}

// A stream open that starts before the first pool waits for it: the wake-up of the pool
// coming up between the open's check and its wait must not be lost. Many rounds, each with a
// new client whose first connect races the opens.
TEST(Pool, StreamOpensRacingTheFirstPoolAllSucceed) {
  LogCapture log;
  auto node = start_node();
  run([](NodeServer& node) -> asio::awaitable<void> {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    for (int round = 0; round < 20; ++round) {
      TunnelClientSettings s = test_settings();
      // A lost wake-up shows as an open that waits out this bound; the pool's connect on a
      // loaded machine stays far inside half of it.
      s.first_pool_wait = 20s;
      auto client = co_await make_client(tunnel_settings(node), s);
      std::vector<vorn::async::JoinHandle<bool>> opens;
      for (int i = 0; i < 8; ++i) {
        opens.push_back(vorn::async::spawn(ex, [](std::shared_ptr<HysteriaClient> c, int delay) -> asio::awaitable<bool> {
          co_await vorn::async::sleep(std::chrono::microseconds(delay * 300));
          auto s = co_await c->open_bi_stream();
          co_return s.has_value();
        }(client, i), "open"));
      }
      co_await client->connect();
      const auto start = std::chrono::steady_clock::now();
      for (auto& o : opens) {
        auto ok = co_await o.join();
        EXPECT_TRUE(ok && *ok) << "round " << round;
      }
      // Each open ended with the pool, not with the bound on the wait.
      EXPECT_LT(std::chrono::steady_clock::now() - start, s.first_pool_wait / 2) << "round " << round;
      co_await client->shutdown();
    }
  }(*node));
}

TEST(Pool, ExhaustedStreamLimitTimesOutAndDropsTheConnection) {
  LogCapture log;
  NodeOptions o;
  o.quic.max_streams_bidi = 2;
  auto node = start_node(o);
  TunnelClientSettings s = test_settings();
  s.open_bi_timeout = 300ms;
  run([](NodeServer& node, TunnelClientSettings s, LogCapture& log) -> asio::awaitable<void> {
    auto client = co_await connected_client(tunnel_settings(node), s);
    CO_ASSERT_TRUE(client != nullptr);
    std::vector<OpenedStream> held;
    for (int i = 0; i < 2; ++i) {
      auto opened = co_await client->open_bi_stream();
      CO_ASSERT_TRUE(opened.has_value());
      held.push_back(std::move(*opened));
    }
    auto third = co_await client->open_bi_stream();
    CO_ASSERT_FALSE(third.has_value());
    EXPECT_EQ(third.error(), "连接池已空, 上次错误: [] open_bi 超时 (0.3s)");
    EXPECT_TRUE(log.contains("[WARN] [Hysteria] open_bi 超时 [] 0.3s | RTT="));
    EXPECT_EQ(co_await client->pool_size(), 0u);
    // The given-up connection is closed, not left to its idle timeout.
    EXPECT_TRUE(held.front().conn.close_reason().has_value());
    co_await client->shutdown();
  }(*node, s, log));
}

TEST(Pool, StalledRequestHeadersAreDiagnosed) {
  LogCapture log;
  struct Case {
    const char* name;
    std::function<void(NodeOptions&)> node;
    std::size_t fill;         // bytes written on a first stream before the stalled one
    std::size_t domain_size;  // of the stalled stream's destination
    std::string diagnosis;    // start of the diagnosis in the TFO warning
    std::uint16_t sink_port = 0;
  };
  // Accepts and never reads.
  brimlet::testing::LoopbackServer sink([](int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    (void)::poll(&p, 1, 10'000);
  });
  const Case cases[] = {
      {"connection credit used up",
       [](NodeOptions& o) {
         o.quic.max_data = 8192;
         o.quic.return_connection_credit = false;
       },
       256 * 1024, 16, "连接级流控阻塞 (max_data=", sink.port()},
      {"stream credit used up",
       [](NodeOptions& o) {
         o.quic.max_stream_data = 1024;
         o.quic.return_stream_credit = false;
       },
       0, 2000, "流级别流控阻塞 (fc_remain="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    NodeOptions o;
    c.node(o);
    auto node = start_node(o);
    TunnelClientSettings s = test_settings();
    s.header_write_timeout = 300ms;
    run([](NodeServer& node, TunnelClientSettings s, const Case& c, LogCapture& log) -> asio::awaitable<void> {
      auto client = co_await connected_client(tunnel_settings(node), s);
      CO_ASSERT_TRUE(client != nullptr);
      std::optional<OpenedStream> filler;
      if (c.fill > 0) {
        // A tunnel stream to a target that takes nothing: the node keeps what it got, so the
        // credit it gave is all there is.
        auto opened = co_await client->tcp_connect(SocksAddr(asio::ip::make_address("127.0.0.1"), c.sink_port));
        CO_ASSERT_TRUE(opened.has_value());
        filler = std::move(*opened);
        std::vector<std::uint8_t> bytes(c.fill, 'x');
        vorn::async::spawn(co_await asio::this_coro::executor,
                           [](ferrule::SendStream& s, std::vector<std::uint8_t> b) -> asio::awaitable<void> {
                             (void)co_await s.write_all(b);
                           }(filler->send, std::move(bytes)), "fill");
        co_await vorn::async::sleep(200ms);
      }
      auto stalled = co_await client->tcp_connect(SocksAddr::domain(std::string(c.domain_size, 'a'), 80));
      (void)stalled;
      EXPECT_TRUE(log.contains("[WARN] [Hysteria] TFO 失败 []: TCP Fast Open 隧道写入超时 (0.3s): " + c.diagnosis))
          << log.dump();
      co_await client->shutdown();
    }(*node, s, c, log));
  }
}

TEST(Pool, LinkStaysUsableOverManyKeepAlivePeriods) {
  NodeOptions o;
  o.quic.idle_timeout = 500ms;
  auto node = start_node(o);
  TunnelClientSettings s = test_settings();
  s.node_keep_alive = 100ms;
  s.node_idle_timeout = 500ms;
  run([](NodeServer& node, TunnelClientSettings s) -> asio::awaitable<void> {
    auto client = co_await connected_client(tunnel_settings(node), s);
    CO_ASSERT_TRUE(client != nullptr);
    co_await vorn::async::sleep(3s);  // six idle timeouts
    EXPECT_TRUE(co_await one_stream(*client));
    EXPECT_EQ(node.handshakes(), 1u);
    co_await client->shutdown();
  }(*node, s));
}

TEST(Pool, StopClosesEveryConnectionWithAnApplicationClose) {
  LogCapture log;
  auto node = start_node();
  run([](NodeServer& node) -> asio::awaitable<void> {
    auto client = co_await connected_client(tunnel_settings(node));
    CO_ASSERT_TRUE(client != nullptr);
    EXPECT_EQ(node.open_connections(), 1u);
    co_await client->shutdown();
  }(*node));
  // The node heard the close (its idle timeout is 30 s).
  EXPECT_TRUE(node->wait_for_handshakes(1, 1s));
  EXPECT_TRUE(node->wait_for_no_connection(20s)) << "waited for the node to hear the close (before its idle timeout)";
}

}  // namespace
}  // namespace brimlet::hysteria
