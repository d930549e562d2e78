// Cluster mode: which nodes join the pool, and the pool following the node list with test
// nodes on 127.0.0.2 and up: members retired and added, a lost member reconnected on its own
// unless a global reconnect comes first, streams spread over all members.
#include <gtest/gtest.h>

#include "brimlet/proxy/hysteria/client_state.h"
#include "cluster.h"
#include "shared_state.h"
#include "simple_vorn_quic_client.h"
#include "support/tunnel_fixture.h"
#include "vorn/async/time.h"

namespace brimlet::hysteria {
namespace {

using namespace testing;
using vorn::peers::NodeOptions;
using vorn::peers::NodeServer;

// Keeps the members' order, so a whole selection compares against one vector of names.
std::vector<std::string> names(const std::vector<ClusterPeer>& peers) {
  std::vector<std::string> out;
  for (const auto& p : peers) out.push_back(p.node.name());
  return out;
}

SocketAddr addr(const std::string& ip, std::uint16_t port) { return SocketAddr(asio::ip::make_address(ip), port); }

TEST(ClusterMembers, WhoJoinsThePool) {
  std::map<std::string, double> probes;
  // Reads `probes` by reference, so reassigning the map before each call changes what the
  // selection sees. Codes not in the map count as unprobed.
  const auto probe = [&](const std::string& code) -> std::optional<double> {
    auto it = probes.find(code);
    return it == probes.end() ? std::nullopt : std::optional<double>(it->second);
  };
  std::vector<vorn::VpnNode> eight;
  for (int i = 1; i <= 8; ++i) eight.push_back(node_record("n" + std::to_string(i), "10.1.0." + std::to_string(i), 443, "dc1"));
  vorn::VpnNode offline = node_record("off", "10.1.0.20", 443, "dc1");
  offline.set_is_online(false);
  vorn::VpnNode bare = node_record("bare", "10.1.0.21", 443, "dc1");
  bare.clear_hysteria();
  vorn::VpnNode bad_port = node_record("port", "10.1.0.22", 443, "dc1");
  // 70000 does not fit a 16-bit port; the third case shows that this node, like the offline one
  // and the one without a hysteria section, is left out.
  bad_port.mutable_hysteria()->set_port(70000);

  struct Case {
    const char* name;
    std::vector<vorn::VpnNode> nodes;
    SocketAddr primary;
    bool cluster;
    std::map<std::string, double> probes;
    std::vector<std::string> members;
  };
  // With seed 42, the eight same-datacenter nodes yield five members in a fixed shuffled order. In
  // the same-city case, a and b (dc1) average (40+60)/2 = 50 ms, so the limit is 50+30 = 80 ms: c
  // at 80 is added, d at 81 is not, and e is excluded for being in another city despite its 50 ms.
  const Case cases[] = {
      {"eight in one datacenter: five, shuffled by the seed", eight, addr("10.1.0.1", 443), true, {},
       {"n1", "n6", "n2", "n8", "n4"}},
      {"cluster off: the primary alone", eight, addr("10.1.0.1", 443), false, {}, {"n1"}},
      {"offline, bare and out-of-range nodes are no members",
       {eight[0], eight[1], offline, bare, bad_port}, addr("10.1.0.1", 443), true, {}, {"n1", "n2"}},
      {"no datacenter: by country",
       {node_record("a", "10.2.0.1", 1, "", "", "JP"), node_record("b", "10.2.0.2", 1, "", "", "US"),
        node_record("c", "10.2.0.3", 1, "", "", "JP")},
       addr("10.2.0.1", 1), true, {}, {"a", "c"}},
      {"a primary not in the list: itself, with the configured auth", eight, addr("10.9.9.9", 443), true, {},
       {""}},
      {"same city within 30 ms of the datacenter",
       {node_record("a", "10.3.0.1", 1, "dc1", "tokyo"), node_record("b", "10.3.0.2", 1, "dc1", "tokyo"),
        node_record("c", "10.3.0.3", 1, "dc2", "tokyo"), node_record("d", "10.3.0.4", 1, "dc3", "tokyo"),
        node_record("e", "10.3.0.5", 1, "dc4", "osaka")},
       addr("10.3.0.1", 1), true, {{"a", 40}, {"b", 60}, {"c", 80.0}, {"d", 81.0}, {"e", 50}},
       {"a", "b", "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    probes = c.probes;
    // The fixed seed makes the shuffled order repeatable, so exact member lists can be expected.
    ClusterChoice choice = select_cluster_peers(c.nodes, c.primary, "configured", c.cluster, probe, 42);
    EXPECT_EQ(names(choice.members), c.members);
    ASSERT_FALSE(choice.members.empty());
    // The one member with an empty name is the primary that is not in the list; it must carry the
    // configured auth and the primary's own address.
    if (c.members == std::vector<std::string>{""}) {
      EXPECT_EQ(choice.members[0].auth(), std::optional<std::string>("configured"));
      EXPECT_EQ(choice.members[0].addr, c.primary);
    }
  }
  // The same-city case is run again, this time with an empty auth, only to read the widening line;
  // the line names just "c", the one node admitted by latency.
  probes = cases[5].probes;
  ClusterChoice widened = select_cluster_peers(cases[5].nodes, addr("10.3.0.1", 1), "", true, probe, 42);
  EXPECT_EQ(widened.widening_line,
            std::optional<std::string>("[Hysteria] 同城扩展: tokyo 节点延迟符合 (基准 50.0ms, 阈值 30.0ms): [\"c\"]"));
}

// Three nodes of one datacenter on 127.0.0.2-4, the client's primary the first.
struct Trio {
  // Owned here, so the three nodes stay up for the whole test and stop when the Trio goes.
  std::vector<std::unique_ptr<NodeServer>> nodes;
  std::vector<vorn::VpnNode> records;
  // max_streams caps the bidirectional streams each node allows per connection; the stream-timeout
  // test passes 1.
  explicit Trio(std::uint64_t max_streams = 256) {
    for (int i = 0; i < 3; ++i) {
      NodeOptions o;
      o.quic.max_streams_bidi = max_streams;
      o.quic.address = "127.0.0." + std::to_string(i + 2);
      nodes.push_back(start_node(o));
      // Records are named node2 to node4 after their addresses and share dc1, so all three qualify
      // as one datacenter's members.
      records.push_back(node_record("node" + std::to_string(i + 2), nodes.back()->address(), nodes.back()->port(), "dc1"));
    }
  }
  void publish(std::vector<vorn::VpnNode> list) const {
    // The cluster tests change the client's pool only through this: the given records replace the
    // node list under country "JP".
    simple_vorn_quic_client::sync_nodes(node_list({{"JP", std::move(list)}}));
  }
};

TunnelClientSettings cluster_settings() {
  TunnelClientSettings s = test_settings();
  // A short delay lets a lost member reconnect quickly, but still leaves room for a global
  // reconnect to come first.
  s.member_reconnect_delay = 200ms;
  // A fixed seed keeps the order of members, and so the node each stream lands on, repeatable
  // between runs.
  s.shuffle_seed = 7;
  return s;
}

TEST(Cluster, ThePoolFollowsTheNodeList) {
  LogCapture log;
  Trio trio;
  trio.publish(trio.records);
  run([](Trio& trio, LogCapture& log) -> asio::awaitable<void> {
    auto client = co_await connected_client(tunnel_settings(*trio.nodes[0]), cluster_settings(), 3);
    CO_ASSERT_TRUE(client != nullptr);
    EXPECT_TRUE(log.contains("[INFO] [Hysteria] 集群发现 3 个同机房节点: [\"node2\", \"node3\", \"node4\"] (normal)"));
    EXPECT_TRUE(log.contains("[INFO] [Hysteria] 集群就绪: 3/3 个节点连接成功 ["));

    // Streams go round robin over the members.
    for (int i = 0; i < 6; ++i) {
      // Six streams over three members: if they go round robin, each node ends up with exactly two
      // tunnels, which the next loop waits for.
      auto s = co_await client->tcp_connect(SocksAddr(asio::ip::make_address("127.0.0.1"), 9));
      CO_ASSERT_TRUE(s.has_value());
    }
    for (const auto& n : trio.nodes) {
      CO_ASSERT_TRUE(co_await eventually([&] { return n->tunnels().size() == 2; }));
    }

    // node4 moves to another datacenter: retired, with its reason.
    auto moved = trio.records;
    // A datacenter other than dc1 takes node4 out of the group, so the pool must shrink to two.
    moved[2].set_datacenter("dc9");
    trio.publish(moved);
    CO_ASSERT_TRUE(co_await wait_pool(*client, 2));
    CO_ASSERT_TRUE(co_await log.wait_async("[INFO] [Hysteria] 连接淘汰 [node4], 原因: 集群收缩, closed"));
    EXPECT_TRUE(log.contains("[INFO] [Hysteria] 集群调整: 淘汰 1 个多余节点, 剩余 2"));

    // It comes back: added.
    trio.publish(trio.records);
    CO_ASSERT_TRUE(co_await wait_pool(*client, 3));
    EXPECT_TRUE(log.contains("[INFO] [Hysteria] 集群调整: 追加 1 个新节点 [\"node4\"]"));
    CO_ASSERT_TRUE(co_await log.wait_async("[INFO] [Hysteria] 集群调整完成: +1, 当前 3 个连接"));

    // Cluster mode off: every member but the primary goes.
    global_atomics::set_cluster_enabled(false);
    trio.publish(trio.records);
    CO_ASSERT_TRUE(co_await wait_pool(*client, 1));
    CO_ASSERT_TRUE(co_await log.wait_async("原因: 集群关闭, closed"));
    global_atomics::set_cluster_enabled(true);
    co_await client->shutdown();
  }(trio, log));
}

TEST(Cluster, ALostMemberReconnectsUnlessAGlobalReconnectComesFirst) {
  LogCapture log;
  Trio trio;
  trio.publish(trio.records);
  run([](Trio& trio, LogCapture& log) -> asio::awaitable<void> {
    auto client = co_await connected_client(tunnel_settings(*trio.nodes[0]), cluster_settings(), 3);
    CO_ASSERT_TRUE(client != nullptr);

    // Only node3's connection is dropped; the client logs a single-node reconnect for that member
    // and reconnects it after member_reconnect_delay, on the first attempt.
    trio.nodes[1]->close_connections(0, "restart");
    CO_ASSERT_TRUE(co_await log.wait_async("-> 启动单节点重连"));
    EXPECT_TRUE(log.contains("[INFO] [Hysteria] 集群成员 node3 ("));
    CO_ASSERT_TRUE(co_await log.wait_async("[INFO] [Hysteria] 集群成员 node3 (127.0.0.3:"));
    CO_ASSERT_TRUE(co_await log.wait_async("重连成功 (第1次), RTT="));
    CO_ASSERT_TRUE(co_await wait_pool(*client, 3));

    // Lost again, and a global reconnect within the member's delay: the member stops.
    trio.nodes[2]->close_connections(0, "restart");
    // Waiting for this line before trigger_reconnect puts the global reconnect inside the member's
    // 200 ms delay, so the member's own reconnect must give up. The global one refills the pool to
    // three.
    CO_ASSERT_TRUE(co_await log.wait_async("[INFO] [Hysteria] 集群成员 node4 ("));
    trigger_reconnect();
    CO_ASSERT_TRUE(co_await log.wait_async("[INFO] [Hysteria] 全局重连已发生，停止单节点重连 127.0.0.4:"));
    CO_ASSERT_TRUE(co_await wait_pool(*client, 3));
    co_await client->shutdown();
  }(trio, log));
}

// A reconnect aborts the cluster adjustment that is adding members: of the two new members one
// is slow to authenticate, the other already connected (joined, or finished but not yet
// joined). Whatever the adjustment made is closed, so once the pool is back the nodes hold
// exactly the pooled connections.
TEST(Cluster, AnAbortedAdjustmentLeavesNoNodeConnectionBehind) {
  LogCapture log;
  Trio trio;
  trio.publish(trio.records);
  run([](Trio& trio, LogCapture& log) -> asio::awaitable<void> {
    auto client = co_await connected_client(tunnel_settings(*trio.nodes[0]), cluster_settings(), 3);
    CO_ASSERT_TRUE(client != nullptr);
    // Counting this line tells when a newly added member has finished authenticating.
    const std::string ready_line = "[Hysteria] 连接就绪: RTT=";
    struct Case {
      const char* name;
      // 1 or 2 picks node3 or node4, never the primary at index 0.
      std::size_t slow;  // the member still authenticating when the reconnect comes
    };
    const Case cases[] = {
        {"the first new member slow: the second finished but not joined", 1},
        {"the second new member slow: the first joined but not pooled", 2},
        {"again, the first slow", 1},
        {"again, the second slow", 2},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Each round starts from a full pool and first shrinks it to the primary, so the next
      // publish makes the adjustment add two members.
      const bool full = co_await wait_pool(*client, 3);
      CO_ASSERT_TRUE(full && "the pool of three members before the round");
      global_atomics::set_cluster_enabled(false);
      trio.publish(trio.records);
      const bool shrunk = co_await wait_pool(*client, 1);
      CO_ASSERT_TRUE(shrunk && "the cluster shrinking to the primary");

      // The 1500 ms delay holds the slow member in authentication long enough for the reconnect to
      // arrive first.
      trio.nodes[c.slow]->set_auth_delay(1500ms);
      const std::size_t ready = log.count(ready_line);
      global_atomics::set_cluster_enabled(true);
      trio.publish(trio.records);
      // One more ready line means the fast new member has authenticated while the slow one is
      // still waiting.
      const bool fast_one = co_await eventually([&] { return log.count(ready_line) > ready; });
      CO_ASSERT_TRUE(fast_one && "the fast new member's authentication");
      trigger_reconnect();
      // Only the one pooled connection, the primary's, is counted when the reconnect closes
      // connections; whatever the adjustment made has to be cleaned up by the abort itself.
      CO_ASSERT_TRUE(co_await log.wait_async("[INFO] [Hysteria] 收到重连信号，关闭 1 个连接"));
      // Clearing the log stops the next round's waits from matching this round's lines.
      log.clear();
      trio.nodes[c.slow]->set_auth_delay(0ms);
    }
    const bool full = co_await wait_pool(*client, 3);
    CO_ASSERT_TRUE(full && "the pool of three members after the rounds");
    // Sums the connections the nodes themselves still hold open, which must settle to the three
    // pooled ones.
    const auto node_side = [&] {
      std::size_t open = 0;
      for (const auto& n : trio.nodes) open += n->open_connections();
      return open;
    };
    EXPECT_TRUE(co_await eventually([&] { return node_side() == 3; }, 20s))
        << "timed out waiting for the nodes' live connections to settle to the three pooled ones; "
           "still open: "
        << node_side();
    co_await client->shutdown();
  }(trio, log));
}

// Every member has its one stream in use: a further open times out on each in turn, and all
// three are given up.
TEST(Cluster, AStreamOpenThatTimesOutOnEveryMemberEmptiesThePool) {
  LogCapture log;
  // One bidirectional stream per connection, so three held streams fill every member.
  Trio trio(1);
  trio.publish(trio.records);
  TunnelClientSettings s = cluster_settings();
  // The 300 ms limit is the "(0.3s)" the error must end with.
  s.open_bi_timeout = 300ms;
  s.member_reconnect_delay = 10s;  // no member comes back during the opens
  run([](Trio& trio, TunnelClientSettings s, LogCapture& log) -> asio::awaitable<void> {
    auto client = co_await connected_client(tunnel_settings(*trio.nodes[0]), s, 3);
    CO_ASSERT_TRUE(client != nullptr);
    std::vector<OpenedStream> held;
    for (int i = 0; i < 3; ++i) {
      // All three opens must succeed with one stream allowed per connection, so each one has to
      // land on a different member.
      auto opened = co_await client->open_bi_stream();
      CO_ASSERT_TRUE(opened.has_value());
      held.push_back(std::move(*opened));
    }
    // The fourth open times out on each member in turn: three warnings, and retries 1/3 and 2/3
    // with two and then one member left.
    auto fourth = co_await client->open_bi_stream();
    CO_ASSERT_FALSE(fourth.has_value());
    EXPECT_TRUE(fourth.error().starts_with("[node")) << fourth.error();
    EXPECT_TRUE(fourth.error().ends_with("] open_bi 超时 (0.3s)")) << fourth.error();
    EXPECT_EQ(log.count("[WARN] [Hysteria] open_bi 超时 [node"), 3u);
    EXPECT_TRUE(log.contains("[INFO] [Hysteria] open_bi 重试 (1/3), 剩余 2 个连接"));
    EXPECT_TRUE(log.contains("[INFO] [Hysteria] open_bi 重试 (2/3), 剩余 1 个连接"));
    // Every member is given up, so the connection under each held stream is closed as well.
    for (const auto& h : held) EXPECT_TRUE(h.conn.close_reason().has_value());
    co_await client->shutdown();
  }(trio, s, log));
}

}  // namespace
}  // namespace brimlet::hysteria
