// The service core against a link double: retries, pushes, local state and statistics.
#include "core/vorn_api.h"

#include <asio/this_coro.hpp>

#include "support/fake_link.h"
#include "support/service_fixture.h"
#include "vorn/async/time.h"

namespace vorn::api {
namespace {

using namespace test;

// Gives the current executor inside a coroutine, so that VornAPI::create can be called there.
asio::awaitable<asio::any_io_executor> executor() { co_return co_await asio::this_coro::executor; }

// Both fetch delays are set to 10ms, so that fetches after start and their retries come quickly in
// these tests.
CoreSettings fast_core() {
  CoreSettings s;
  s.fetch_start_delay = 10ms;
  s.fetch_retry_unit = 10ms;
  return s;
}

// A port of 0 leaves the hysteria settings unset.
VpnNode node(const std::string& ip, const std::string& name, int port = 443) {
  VpnNode n;
  n.set_ip(ip);
  n.set_name(name);
  if (port) n.mutable_hysteria()->set_port(port);
  return n;
}

// Nodes are grouped by country key; pairs that share a country are added to that country's list in
// the order given.
PbMessage nodes_push(const std::vector<std::pair<std::string, VpnNode>>& nodes, MessageType type = VPN_NODES) {
  PbMessage m;
  m.set_type(type);
  for (const auto& [country, n] : nodes) {
    *(*m.mutable_vpn_nodes_response()->mutable_nodes_by_country())[country].add_nodes() = n;
  }
  return m;
}

// The request ids of base messages are consecutive decimal texts, starting at "1".
TEST(Core, BaseMessagesCountUpFromOne) {
  EXPECT_EQ(VornAPI::create_base_message(USER_STATISTICS).request_id(), "1");
  PbMessage second = VornAPI::create_base_message(CHAT_ROOMS);
  EXPECT_EQ(second.request_id(), "2");
  EXPECT_EQ(second.type(), CHAT_ROOMS);
}

// Four cases in turn: a first failure is retried once with the same envelope; a failure on every
// attempt is reported after the retry; a timed-out request is not sent again; a send without a
// response is also retried once.
TEST(Core, RetriesOnceWithTheIdenticalEnvelopeButNeverAfterTheTimeLimit) {
  auto link = std::make_shared<FakeLink>();
  LogRecorder log;
  run_multi([&]() -> asio::awaitable<void> {
    auto core = VornAPI::create(co_await executor(), link);
    int calls = 0;
    link->set_answer([&](const PbMessage& m) -> Result<PbMessage, LinkError> {
      // Only the first attempt fails, so the retry's echo is the answer.
      if (++calls == 1) return err(LinkError("[r-7] 接收响应失败"));
      return FakeLink::echo(m);
    });
    auto ok = co_await core->send_request_with_response(message(CHAT_ROOMS, "r-7"));
    CO_ASSERT_TRUE(ok);
    EXPECT_TRUE(log.contains("[vorn-api] 请求失败，重试一次: [r-7] 接收响应失败"));

    // Both attempts fail, and the caller sees the link's text with the "QUIC错误: " prefix.
    link->set_answer([](const PbMessage&) -> Result<PbMessage, LinkError> { return err(LinkError("连接恢复超时 (5s)")); });
    auto failed = co_await core->send_request_with_response(message(CHAT_ROOMS, "r-8"));
    CO_ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "QUIC错误: 连接恢复超时 (5s)");

    // A timed_out error ends the request after its first send, with no retry.
    link->set_answer([](const PbMessage&) -> Result<PbMessage, LinkError> { return err(LinkError::timed_out("请求超时")); });
    auto late = co_await core->send_request_with_response(message(CHAT_ROOMS, "r-9"));
    CO_ASSERT_FALSE(late);
    EXPECT_EQ(late.error().to_string(), "QUIC错误: 请求超时");

    int deliveries = 0;
    link->set_delivery([&](const PbMessage&) -> Result<void, LinkError> {
      if (++deliveries == 1) return err(LinkError("[s] 发送消息失败"));
      return {};
    });
    EXPECT_TRUE(co_await core->send_request_without_response(message(USER_STATISTICS, "s")));
    EXPECT_TRUE(log.contains("[vorn-api] 请求(无响应)失败，重试一次: [s] 发送消息失败"));
  }());
  const auto sent = link->sent();
  // Two sends for r-7 (failure and retry), two for r-8 (both fail), one for r-9 (no retry after a
  // timeout) and two for "s": seven in all.
  ASSERT_EQ(sent.size(), 2u + 2u + 1u + 2u);
  // The retry is byte for byte the envelope of the first attempt.
  EXPECT_EQ(sent[0].SerializeAsString(), sent[1].SerializeAsString());
  EXPECT_EQ(sent[4].request_id(), "r-9");
  EXPECT_EQ(sent[5].SerializeAsString(), sent[6].SerializeAsString());
}

TEST(Core, PushesAreHandledByTheirPayload) {
  auto link = std::make_shared<FakeLink>();
  LogRecorder log;
  run_multi([&]() -> asio::awaitable<void> {
    auto core = VornAPI::create(co_await executor(), link, fast_core());
    auto nodes = core->subscribe_nodes();
    auto configs = core->subscribe_config();
    auto chats = core->subscribe_chat();
    core->start(ClientConfigRequest());
    EXPECT_EQ(link->starts(), 1);

    // Latencies known before the list arrives annotate and order it.
    core->set_vpn_status(LocalVpnStatusRequest());
    // The list as sent has "b" before "a"; the subscriber gets it reordered, while last_nodes
    // keeps it as sent.
    link->push(nodes_push({{"US", node("10.0.0.2", "b")}, {"US", node("10.0.0.1", "a")}}));
    auto list = co_await async::timeout(30s, nodes.recv());
    CO_ASSERT_TRUE(list && *list);
    const auto& us = (*list)->nodes_by_country().at("US");
    EXPECT_EQ(us.nodes(0).ip(), "10.0.0.1");  // both unprobed: by address
    EXPECT_EQ(us.nodes(0).speed_test_result(), "");
    CO_ASSERT_TRUE(core->last_nodes().has_value());
    EXPECT_EQ(core->last_nodes()->nodes_by_country().at("US").nodes(0).ip(), "10.0.0.2") << "kept as sent";
    EXPECT_TRUE(log.contains("📦 收到服务器推送消息: type=\"VPN_NODES\""));

    PbMessage config;
    config.set_type(CHAT_PUSH);  // the payload decides, not the type
    config.mutable_client_config_response()->set_my_ip("192.0.2.7");
    link->push(config);
    auto got = co_await async::timeout(30s, configs.recv());
    CO_ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->my_ip(), "192.0.2.7");

    PbMessage chat;
    chat.set_type(CHAT_PUSH);
    chat.mutable_chat_push_event()->set_room_id(9);
    link->push(chat);
    auto event = co_await async::timeout(30s, chats.recv());
    CO_ASSERT_TRUE(event && *event);
    EXPECT_EQ((*event)->room_id(), 9);

    PbMessage odd;
    odd.set_type(CHAT_ROOMS);
    odd.mutable_chat_rooms_request()->set_device_id("x");
    // A push whose payload matches no handler is only logged, with its type shown as a number.
    link->push(odd);
    EXPECT_TRUE(co_await log.wait_for("⚠️ 收到未处理的推送消息类型: 21"));
    core->shutdown();
  }());
}

TEST(Core, PushHandlerThatFallsBehindLogsTheLossAndGoesOn) {
  auto link = std::make_shared<FakeLink>();
  LogRecorder log;
  run_multi(
      [&]() -> asio::awaitable<void> {
        auto core = VornAPI::create(co_await executor(), link, fast_core());
        auto chats = core->subscribe_chat();  // a subscriber that never reads
        core->start(ClientConfigRequest());
        // Hundreds at once, before the handler runs: it can hold 128.
        for (int i = 0; i < 300; ++i) {
          PbMessage chat;
          chat.mutable_chat_push_event()->set_room_id(i);
          link->push(chat);
        }
        // The handler holds 128 of the 300 pushes, so 300 − 128 = 172 are reported lost.
        EXPECT_TRUE(co_await log.wait_for("⚠️ 推送处理落后，丢失 172 条推送"));
        // After the loss, pushes are still handled: this node list reaches last_nodes.
        link->push(nodes_push({{"US", node("10.0.0.1", "a")}}));
        EXPECT_TRUE(co_await eventually([&] { return core->last_nodes().has_value(); }));
        core->shutdown();
      }(),
      1);
}

TEST(Core, StatisticsCarryTheLastStatusAndTheLatencies) {
  auto link = std::make_shared<FakeLink>();
  UserStatisticsRequest stats;
  run_multi([&]() -> asio::awaitable<void> {
    auto core = VornAPI::create(co_await executor(), link, fast_core());
    stats.set_is_vpn_connected(true);  // the UI's own values are replaced
    stats.add_node_speeds()->set_node_ip("stale");
    // Before any status or list, both injections clear what the UI had filled in.
    core->inject_node_speeds(stats);
    core->inject_vpn_status(stats);
    EXPECT_FALSE(stats.is_vpn_connected());
    EXPECT_EQ(stats.node_speeds_size(), 0);

    LocalVpnStatusRequest status;
    status.set_is_connected(true);
    status.set_node_ip("10.0.0.1");
    status.set_node_country("JP");
    status.set_node_name("Tokyo");
    core->set_vpn_status(status);
    core->start(ClientConfigRequest());
    // A node listed in several countries: the first non-empty name in key order.
    link->push(nodes_push({{"AA", node("10.0.0.1", "")}, {"BB", node("10.0.0.1", "Tokyo 1")},
                           {"CC", node("10.0.0.1", "Tokyo 2")}, {"DD", node("10.0.0.3", "Seoul")}}));
    CO_ASSERT_TRUE(co_await eventually([&] { return core->last_nodes().has_value(); }));
    core->record_ping("10.0.0.1", 120.7);
    core->record_ping("10.0.0.3", -1.0);
    core->record_ping("10.0.0.9", 3e10);  // not in the list; beyond int32
    core->inject_node_speeds(stats);
    core->inject_vpn_status(stats);
    core->shutdown();
  }());
  // The connection fields come from the last set_vpn_status.
  EXPECT_TRUE(stats.is_vpn_connected());
  EXPECT_EQ(stats.connected_node_ip(), "10.0.0.1");
  EXPECT_EQ(stats.connected_node_country(), "JP");
  EXPECT_EQ(stats.connected_node_name(), "Tokyo");
  struct Speed {
    std::string ip, name, country;
    int ping;
  };
  // The failed probe comes first; the other two follow in the order shown.
  const Speed expected[] = {
      {"10.0.0.3", "Seoul", "DD", -1},       // failed first
      {"10.0.0.1", "Tokyo 1", "BB", 120},    // truncated
      {"10.0.0.9", "", "", 2147483647},      // clamped, unknown address
  };
  ASSERT_EQ(stats.node_speeds_size(), 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(stats.node_speeds(i).node_ip(), expected[i].ip);
    EXPECT_EQ(stats.node_speeds(i).node_name(), expected[i].name);
    EXPECT_EQ(stats.node_speeds(i).country_code(), expected[i].country);
    EXPECT_EQ(stats.node_speeds(i).ping_ms(), expected[i].ping);
  }
}

TEST(Core, NetworkChangeForgetsLatenciesAndForcesAReconnect) {
  auto link = std::make_shared<FakeLink>();
  LogRecorder log;
  run_multi([&]() -> asio::awaitable<void> {
    auto core = VornAPI::create(co_await executor(), link, fast_core());
    core->record_ping("10.0.0.1", 20);
    core->on_foreground();  // connected: nothing
    EXPECT_TRUE(link->reconnect_requests().empty());
    // A network change forgets every recorded latency, drops the link with reason
    // "network_change", and logs whether a connection existed.
    core->notify_network_change();
    EXPECT_TRUE(core->ping_snapshot().empty());
    EXPECT_EQ(link->drops(), std::vector<std::string>{"network_change"});
    EXPECT_TRUE(log.contains("[vorn-api] 网络变化，强制重连 (had_connection=true)"));
    // The first change already dropped the connection, so this one logs had_connection=false.
    core->notify_network_change();
    EXPECT_TRUE(log.contains("[vorn-api] 网络变化，强制重连 (had_connection=false)"));
    core->on_foreground();  // no connection now: reconnect at once
    EXPECT_TRUE(log.contains("[vorn-api] App 恢复: 连接不存在，立即重连"));
    co_return;
  }());
  // Three reconnect requests, two from the network changes and one from on_foreground with no
  // connection, each carrying true; the first on_foreground made none.
  EXPECT_EQ(link->reconnect_requests(), (std::vector<bool>{true, true, true}));
}

}  // namespace
}  // namespace vorn::api
