// Fastest mode: the decision rules on given latencies, and the whole pass against test nodes
// whose handshakes are held back by different delays.
#include <gtest/gtest.h>

#include "brimlet/proxy/hysteria/client_state.h"
#include "fastest_mode.h"
#include "shared_state.h"
#include "simple_vorn_quic_client.h"
#include "support/tunnel_fixture.h"
#include "vorn/async/time.h"

namespace brimlet::hysteria {
namespace {

using namespace testing;
using fastest_mode::Decision;
using fastest_mode::ProbeResult;
using vorn::peers::NodeOptions;
using vorn::peers::NodeServer;

ProbeResult result(const std::string& name, double ms, const std::string& city = "", const std::string& dc = "") {
  return ProbeResult{node_record(name, "10.5.0." + name.substr(1), 443, dc, city), ms};
}

// Dereferences the tunnel address, so it is only used on records built by result(), which have
// one.
ClusterPeer peer_of(const ProbeResult& r) { return ClusterPeer{r.node, *tunnel_address(r.node)}; }

TEST(FastestDecision, Table) {
  struct Case {
    const char* name;
    std::vector<ProbeResult> results;
    std::optional<ProbeResult> current;
    bool cluster;
    std::string switch_to;  // empty: stays
    std::string line;       // one of the lines
  };
  const ProbeResult cur100 = result("n1", 100);
  // A switch needs the best below current×0.75: with 100 ms that is under 75, so 76 stays and 74
  // switches. A current node that failed (-1) or is missing from the results is left without that
  // margin. Groups compare averages: A's 30, 40 and 50 average 40, against B's 20. In "not
  // enough", B's 35 needs to be under 40×0.75 = 30. In "current group is the best", A averages 30
  // from its one result; the current peer's own 50 ms is not counted.
  const Case cases[] = {
      {"no target yet: the best", {result("n2", 80), result("n1", 100)}, std::nullopt, false, "n2",
       "[Fastest] 切换到最佳节点: n2 (10.5.0.2) 80.0ms"},
      {"76 against 100: not enough", {result("n2", 76), cur100}, cur100, false, "",
       "[Fastest] 不切换: 差距不够 | 当前 n1 (10.5.0.1) 100.0ms | 最快 n2 (10.5.0.2) 76.0ms | 需要 <75.0ms(当前×0.75)"},
      {"74 against 100: switch", {result("n2", 74), cur100}, cur100, false, "n2", "[Fastest] 切换到最佳节点: n2"},
      {"the current one is the best", {cur100, result("n2", 120)}, cur100, false, "",
       "[Fastest] 不切换: 当前 n1 (10.5.0.1) 100.0ms 已是本轮最快"},
      {"the current one failed", {result("n2", 99), result("n1", -1)}, cur100, false, "n2", ""},
      {"the current one is gone", {result("n2", 99)}, cur100, false, "n2", ""},
      {"all failed: nothing changes", {result("n2", -1), result("n1", -1)}, cur100, false, "",
       "[Fastest] 所有节点均失败，跳过切换"},
      {"groups: B (20 ms, 1 node) beats A (40 ms, 3 nodes)",
       {result("n5", 20, "B"), result("n2", 30, "A"), result("n3", 40, "A"), result("n1", 50, "A")},
       result("n1", 50, "A"), true, "n5",
       "[Fastest] 切换到最佳数据中心: B (代表节点: n5, avg 20.0ms, 1节点)"},
      {"groups: ranking line",
       {result("n5", 20, "B"), result("n2", 30, "A"), result("n3", 40, "A"), result("n1", 50, "A")},
       result("n1", 50, "A"), true, "n5", "[Fastest] 数据中心排名: B: avg 20.0ms (1节点) | A: avg 40.0ms (3节点)"},
      {"groups: the current group is the best",
       {result("n2", 30, "A"), result("n5", 35, "B")}, result("n1", 50, "A"), true, "",
       "[Fastest] 不切换: 当前分组 A 已是最佳 (avg 30.0ms, 1节点)"},
      {"groups: not enough",
       {result("n5", 35, "B"), result("n2", 40, "A")}, result("n2", 40, "A"), true, "",
       "[Fastest] 不切换: 差距不够 | 当前 A avg 40.0ms | 最佳 B avg 35.0ms | 需要 <30.0ms"},
      {"groups: none succeeded", {result("n5", -1, "B")}, std::nullopt, true, "",
       "[Fastest] 所有数据中心均无成功探测，跳过切换"},
      {"groups: by datacenter, then country", {result("n5", 20, "", "dc7")}, std::nullopt, true, "n5",
       "[Fastest] 切换到最佳数据中心: dc7 ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ProbeResult> sorted = c.results;
    // Sorted first, as decide is always given sorted results here.
    fastest_mode::sort_results(sorted);
    std::optional<ClusterPeer> current;
    if (c.current) current = peer_of(*c.current);
    // A null pointer stands for having no current target yet.
    Decision d = fastest_mode::decide(sorted, current ? &*current : nullptr, c.cluster);
    EXPECT_EQ(d.switch_to ? d.switch_to->node.name() : "", c.switch_to);
    if (!c.line.empty()) {
      // Every expected line is a prefix of one of the decision's lines, so cases may give only the
      // start of it.
      EXPECT_TRUE(std::any_of(d.lines.begin(), d.lines.end(),
                              [&](const std::string& l) { return l.rfind(c.line, 0) == 0; }))
          << ::testing::PrintToString(d.lines);
    }
  }
}

TEST(FastestDecision, SortKeepsFailuresLastInTheirOrder) {
  std::vector<ProbeResult> r = {result("n1", -1), result("n2", 30), result("n3", -1), result("n4", 10)};
  fastest_mode::sort_results(r);
  std::vector<std::string> order;
  for (const auto& x : r) order.push_back(x.node.name());
  // Successes come first by ascending time, and failures follow in their original order: n1 before
  // n3.
  EXPECT_EQ(order, (std::vector<std::string>{"n4", "n2", "n1", "n3"}));
}

// Two nodes; the configured one answers its handshakes 400 ms late, so the probe finds the
// other one clearly faster and the pool moves there. The old connection may finish its
// streams for the grace period, then it is closed.
TEST(Fastest, SwitchesToTheFasterNodeAndRetiresTheOldLinkAfterTheGrace) {
  LogCapture log;
  NodeOptions slow_o;
  slow_o.quic.address = "127.0.0.2";
  // The 400 ms delay, well inside the 2 s probe_timeout, makes the configured node's probe clearly
  // slower than the other one's.
  slow_o.quic.handshake_delay = 400ms;
  auto slow = start_node(slow_o);
  NodeOptions fast_o;
  fast_o.quic.address = "127.0.0.3";
  auto fast = start_node(fast_o);
  // With cluster mode off, the pool is a single connection, which the open-connection counts below
  // rely on.
  global_atomics::set_cluster_enabled(false);
  simple_vorn_quic_client::sync_nodes(node_list({{"JP", {node_record("slow", "127.0.0.2", slow->port(), "dc1"),
                                                         node_record("fast", "127.0.0.3", fast->port(), "dc2")}}}));
  TunnelClientSettings s = test_settings();
  s.probe_timeout = 2s;
  // The new link's handshake and authentication happen inside the grace: roomy, so that a
  // loaded machine does not close the old link before the test looks at it.
  s.switch_grace = 5s;
  run([](NodeServer& slow, NodeServer& fast, TunnelClientSettings s, LogCapture& log) -> asio::awaitable<void> {
    auto client = co_await make_client(tunnel_settings(slow), s);
    co_await client->connect();
    CO_ASSERT_TRUE(co_await wait_pool(*client, 1, 5s));
    global_atomics::set_fastest_mode(true);
    // The notification wakes anything waiting for fastest mode to be enabled, which has just been
    // switched on.
    global_atomics::get_fastest_mode_enable_notify().notify_waiters();
    co_await client->run_fastest_mode();
    CO_ASSERT_TRUE(co_await log.wait_async("[INFO] [Fastest] 切换到最佳节点: fast (127.0.0.3) "));
    CO_ASSERT_TRUE(co_await log.wait_async("[INFO] [Hysteria] 节点切换，1 个旧连接保持存活 (最多5s)..."));
    CO_ASSERT_TRUE(co_await log.wait_async("[INFO] [Hysteria] Fastest 模式：主节点 127.0.0.3:"));
    CO_ASSERT_TRUE(co_await eventually([&] { return fast.open_connections() == 1; }));
    // The old link is still there within the grace, and closed after it.
    EXPECT_EQ(slow.open_connections(), 1u);
    CO_ASSERT_TRUE(co_await log.wait_async("[INFO] [Hysteria] 连接淘汰 [slow], 原因: 节点切换, closed"));
    CO_ASSERT_TRUE(co_await eventually([&] { return slow.open_connections() == 0; }));

    // A network change starts the next pass at once.
    global_atomics::get_network_change_notify().notify_waiters();
    CO_ASSERT_TRUE(co_await log.wait_async("[INFO] [Fastest] 检测到网络切换，立即重测"));
    // Two start lines: the first pass and the one the network change started.
    CO_ASSERT_TRUE(co_await eventually([&] { return log.count("[Fastest] 开始探测 2 个节点 (正常模式)...") == 2; }));
    co_await client->shutdown();
  }(*slow, *fast, s, log));
  // The chosen target stays in the global state after shutdown; fastest mode is turned off again
  // because it is global.
  EXPECT_EQ(global_atomics::get_fastest_mode_target()->node.name(), "fast");
  global_atomics::set_fastest_mode(false);
}

// Fastest mode on, but no probe result in time: the configured node.
TEST(Fastest, WithoutAProbeResultTheConfiguredNodeIsUsed) {
  LogCapture log;
  auto node = start_node();
  // With the target cleared, no probe result exists, so the client waits, gives up after the 0.5 s
  // in the warning line, and uses the configured node.
  global_atomics::set_fastest_mode_target(nullptr);
  global_atomics::set_fastest_mode(true);
  run([](NodeServer& node) -> asio::awaitable<void> {
    auto client = co_await make_client(tunnel_settings(node));
    co_await client->connect();
    CO_ASSERT_TRUE(co_await wait_pool(*client, 1, 5s));
    co_await client->shutdown();
  }(*node));
  EXPECT_TRUE(log.contains("[INFO] [Hysteria] Fastest 模式已启用，等待首次探测结果..."));
  EXPECT_TRUE(log.contains("[WARN] [Hysteria] Fastest 探测超时 (0.5s)，使用默认节点")) << log.dump();
  global_atomics::set_fastest_mode(false);
}

}  // namespace
}  // namespace brimlet::hysteria
