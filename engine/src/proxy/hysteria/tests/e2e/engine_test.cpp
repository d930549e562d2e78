// The engine with the tunnel client, started through its C interface in global mode: the
// local proxies' connections go through a test node to loopback servers behind it.
#include <gtest/gtest.h>

#include "brimlet/brimlet.h"
#include "brimlet/dispatcher.h"
#include "brimlet/proxy/hysteria/install_tunnel_client.h"
#include "brimlet/runtime.h"
#include "entry/engine_doubles.h"
#include "entry/servers.h"
#include "support/tunnel_fixture.h"

namespace brimlet::hysteria {
namespace {

using namespace testing;
using brimlet::testing::EchoServer;
using brimlet::testing::EngineThread;
using brimlet::testing::HttpOrigin;

constexpr std::uint16_t kRt = 31;
constexpr const char* kAuth = "node-secret-8c1f";

// The engine on its own thread with both local proxies, its node on 127.0.0.2 (the node's
// address is routed direct; everything on 127.0.0.1 goes through the tunnel).
struct Engine {
  std::uint16_t http = brimlet::testing::free_port();
  std::uint16_t socks = brimlet::testing::free_port();
  std::unique_ptr<EngineThread> thread;

  explicit Engine(const vorn::peers::NodeServer& node, std::string api_endpoint = "") {
    const std::string server = node.address();
    const std::uint16_t port = node.port();
    thread = std::make_unique<EngineThread>([this, server, port, api_endpoint] {
      return brimlet_start(kRt, &brimlet::testing::idle_read, nullptr, &brimlet::testing::accept_write,
                           nullptr, 1400, server.c_str(), port, kAuth, 12'500'000, 12'500'000, "DEV",
                           api_endpoint.c_str(), "127.0.0.53", "global", "debug", http, socks, "", "", false);
    });
  }
  // A test that fails half way still ends the engine.
  ~Engine() {
    if (!stopped) (void)runtime::shutdown(kRt);
  }
  bool stop() {
    stopped = true;
    if (!runtime::shutdown(kRt)) return false;
    return thread->result() == std::optional<int>(0);
  }
  bool stopped = false;
};

std::unique_ptr<vorn::peers::NodeServer> node_at_127_0_0_2() {
  vorn::peers::NodeOptions o;
  o.quic.address = "127.0.0.2";
  o.auth = kAuth;
  return start_node(o);
}

std::string sha256_of(const std::filesystem::path& file) {
  const std::filesystem::path out = brimlet::testing::scratch_dir() / "sum";
  brimlet::testing::run_command("sha256sum '" + file.string() + "' | cut -d' ' -f1 > '" + out.string() + "'");
  return brimlet::testing::read_file(out);
}

TEST(EngineTunnel, CurlThroughBothListenersCarries16MiBEachWay) {
  LogCapture log(false);
  install_tunnel_client(test_settings());
  auto node = node_at_127_0_0_2();
  HttpOrigin origin("unused");
  Engine engine(*node);
  ASSERT_TRUE(log.wait_for("[Brimlet] 启动完成 rt_id=31", 30s)) << log.dump();

  const auto dir = brimlet::testing::scratch_dir();
  const std::string upload = brimlet::testing::random_body(16 << 20, 5);
  brimlet::testing::write_file(dir / "upload", upload);
  const std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/echo";
  for (const std::string& via : {"--socks5 127.0.0.1:" + std::to_string(engine.socks),
                                "-p -x http://127.0.0.1:" + std::to_string(engine.http)}) {
    SCOPED_TRACE(via);
    const auto got = dir / "download";
    std::filesystem::remove(got);
    ASSERT_EQ(brimlet::testing::run_command("curl -sS --max-time 120 " + via + " --data-binary @'" +
                                            (dir / "upload").string() + "' -o '" + got.string() + "' " + url),
              0);
    EXPECT_EQ(sha256_of(got), sha256_of(dir / "upload"));
  }
  EXPECT_TRUE(log.contains("[INFO] [Brimlet] Hysteria 首次连接成功"));
  EXPECT_TRUE(log.contains("[INFO] [SOCKS5 完成] 来自 ") || log.contains("完成]")) << log.dump();
  EXPECT_EQ(log.count(kAuth), 0u);
  EXPECT_GE(node->tunnels().size(), 2u);
  EXPECT_TRUE(engine.stop());
}

TEST(EngineTunnel, FiftyParallelTransfers) {
  LogCapture log(false);
  install_tunnel_client(test_settings());
  auto node = node_at_127_0_0_2();
  const std::string body = brimlet::testing::random_body(256 * 1024, 9);
  HttpOrigin origin(body);
  Engine engine(*node);
  ASSERT_TRUE(log.wait_for("[Brimlet] 启动完成 rt_id=31", 30s)) << log.dump();

  const auto dir = brimlet::testing::scratch_dir();
  const std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/file";
  const std::string script =
      "pids=''\n"
      "for i in $(seq 1 50); do\n"
      "  if [ $((i % 2)) -eq 0 ]; then via='--socks5 127.0.0.1:" + std::to_string(engine.socks) + "';\n"
      "  else via='-x http://127.0.0.1:" + std::to_string(engine.http) + "'; fi\n"
      "  curl -sS --max-time 120 $via -o '" + dir.string() + "/par'$i " + url + " &\n"
      "  pids=\"$pids $!\"\n"
      "done\n"
      "for p in $pids; do wait $p || exit 1; done\n";
  brimlet::testing::write_file(dir / "parallel.sh", script);
  ASSERT_EQ(brimlet::testing::run_command("bash '" + (dir / "parallel.sh").string() + "'"), 0);
  for (int i = 1; i <= 50; ++i) {
    EXPECT_EQ(brimlet::testing::read_file(dir / ("par" + std::to_string(i))), body) << i;
  }
  EXPECT_EQ(origin.connections(), 50u);
  EXPECT_TRUE(engine.stop());
}

// The application ends its side first: the node's target sees the end, and what it still
// sends arrives before the application's read ends.
TEST(EngineTunnel, HalfCloseTravelsBothWays) {
  LogCapture log(false);
  // The echo of 300 KiB must arrive within the half-close timeout: roomy, so that a loaded
  // machine does not end the download first.
  auto settings = test_settings();
  settings.tcp_uplink_timeout = 60s;
  settings.tcp_downlink_timeout = 60s;
  install_tunnel_client(settings);
  auto node = node_at_127_0_0_2();
  EchoServer echo;
  Engine engine(*node);
  ASSERT_TRUE(log.wait_for("[Brimlet] 启动完成 rt_id=31", 30s)) << log.dump();

  const int fd = brimlet::testing::connect_loopback(engine.socks);
  ASSERT_GE(fd, 0);
  // SOCKS5, no authentication, CONNECT 127.0.0.1:<echo>.
  ASSERT_TRUE(brimlet::testing::send_all(fd, std::string("\x05\x01\x00", 3)));
  ASSERT_EQ(brimlet::testing::read_n(fd, 2), std::string("\x05\x00", 2));
  std::string req("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
  req.push_back(static_cast<char>(echo.port() >> 8));
  req.push_back(static_cast<char>(echo.port() & 0xff));
  ASSERT_TRUE(brimlet::testing::send_all(fd, req));
  ASSERT_EQ(brimlet::testing::read_n(fd, 10).substr(0, 2), std::string("\x05\x00", 2));
  const std::string data = brimlet::testing::random_body(300 * 1024, 3);
  ASSERT_TRUE(brimlet::testing::send_all(fd, data));
  ::shutdown(fd, SHUT_WR);
  std::string how;
  EXPECT_EQ(brimlet::testing::read_to_end(fd, &how), data);
  EXPECT_EQ(how, "eof");
  ::close(fd);
  EXPECT_TRUE(engine.stop());
}

// The engine's stop closes the node connection (the node hears it at once, not after its idle
// timeout), and a second start in the same process connects again.
TEST(EngineTunnel, StopClosesTheLinkAndASecondStartWorks) {
  LogCapture log(false);
  install_tunnel_client(test_settings());
  auto node = node_at_127_0_0_2();
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    log.clear();
    Engine engine(*node);
    ASSERT_TRUE(log.wait_for("[Brimlet] 启动完成 rt_id=31", 30s)) << log.dump();
    EXPECT_EQ(node->open_connections(), 1u);
    EXPECT_TRUE(engine.stop());
    EXPECT_TRUE(node->wait_for_no_connection(20s)) << "waited for the node to hear the close (before its idle timeout)";
  }
  EXPECT_EQ(node->handshakes(), 2u);
}

// The engine's tunnel client fetches the node list over its own API link (the API host
// resolved by its own query) and routes every node address directly.
TEST(EngineTunnel, TheNodeListFromTheApiIsRoutedDirect) {
  LogCapture log(false);
  auto dns = start_dns();
  auto api = start_api();
  vorn::PbMessage reply;
  *reply.mutable_vpn_nodes_response() =
      node_list({{"JP", {node_record("tokyo-1", "10.77.0.1", 443)}}, {"US", {node_record("la-1", "10.77.0.2", 443)}}});
  api->script(vorn::VPN_NODES, vorn::peers::Answer::reply(reply));
  TunnelClientSettings s = test_settings();
  s.dns_resolver = SocketAddr(asio::ip::make_address(dns->address()), dns->port());
  install_tunnel_client(s);
  auto node = node_at_127_0_0_2();
  Engine engine(*node, "api.vorn.test:" + std::to_string(api->port()));
  ASSERT_TRUE(log.wait_for("[INFO] [API] 同步 2 个节点 (新增 2 个直连 IP)", 30s)) << log.dump();
  EXPECT_TRUE(DIRECT_IPS().contains(asio::ip::make_address("10.77.0.1")));
  EXPECT_TRUE(DIRECT_IPS().contains(asio::ip::make_address("10.77.0.2")));
  auto requests = api->requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().message.vpn_nodes_request().device_id(), "DEV");
  EXPECT_EQ(dns->queries().size(), 1u);
  EXPECT_TRUE(engine.stop());
  // The stop sends the close; the server drops the connection when that arrives.
  EXPECT_TRUE(api->wait_for_no_connection(20s))
      << "waited for the API server to hear the close (before its idle timeout)";
  EXPECT_TRUE(api->connections().empty());
}

}  // namespace
}  // namespace brimlet::hysteria
