// The tunnel's link to the API server against the test API and DNS servers: requests and the
// ways their answers go wrong, pushes, the reconnect loop, and the node list it keeps.
#include <gtest/gtest.h>

#include "brimlet/dispatcher.h"
#include "brimlet/proxy/hysteria/client_state.h"
#include "shared_state.h"
#include "simple_vorn_quic_client.h"
#include "support/tunnel_fixture.h"
#include "vorn/async/time.h"

namespace brimlet::hysteria {
namespace {

using namespace testing;
using vorn::peers::Answer;
using vorn::peers::ApiServer;
using vorn::peers::DnsServer;

// Limits that a loaded machine cannot cross while the servers answer: a test whose behaviour
// is a limit shrinks that one.
TunnelClientSettings api_settings(const DnsServer& dns) {
  TunnelClientSettings s = test_settings();
  s.dns_resolver = SocketAddr(asio::ip::make_address(dns.address()), dns.port());
  s.dns_timeout = 5s;
  s.api_handshake_timeout = 5s;
  s.api_request_timeout = 20s;
  return s;
}

// The link on the test's runtime, its loop running; stopped when the body returns. The link
// reads `s` as it goes, so the body may change a limit between requests.
template <class Body>
void with_link(std::string address, const TunnelClientSettings& s, Body body) {
  run([](std::string address, const TunnelClientSettings& s, Body body) -> asio::awaitable<void> {
    Lifetime lifetime(co_await asio::this_coro::executor);
    auto [tx, rx] = vorn::async::unbounded_channel<ReconnectRequest>();
    install_api_reconnect_sender(std::move(tx));
    auto link = std::make_shared<SimpleVornQuicClient>(std::move(address), "DEVICE-1", std::move(rx), s, lifetime);
    simple_vorn_quic_client::api_trigger_reconnect();
    lifetime.spawn(link->run_connection_loop(), "api-loop");
    co_await body(*link, lifetime);
    co_await lifetime.stop();
  }(std::move(address), std::move(s), std::move(body)));
}

std::string api_address(const ApiServer& api) { return "api.vorn.test:" + std::to_string(api.port()); }

vorn::PbMessage nodes_reply(const std::string& ip) {
  vorn::PbMessage m;
  *m.mutable_vpn_nodes_response() = node_list({{"US", {node_record("n1", ip, 4433)}}});
  return m;
}

TEST(ApiLink, ScriptedAnswersAndTheirTexts) {
  LogCapture log;
  auto dns = start_dns();
  auto api = start_api();
  struct Case {
    const char* name;
    Answer answer;
    std::string error;  // empty: answered
    std::string cause;  // start of the cause below the error
    std::chrono::milliseconds limit = 20s;  // room for the 10 MiB answers under the sanitizers and load
  };
  Answer padded = Answer::reply(nodes_reply("10.0.0.1"));
  padded.pad_to = 10'485'760;
  Answer reset = Answer::of(Answer::Kind::kReset);
  reset.reset_code = 7;
  const Case cases[] = {
      {"reply", Answer::reply(nodes_reply("10.0.0.1")), "", ""},
      {"exactly the limit", padded, "", ""},
      {"error text", Answer::error("维护中"), "服务器错误: 维护中", ""},
      {"error text with a payload", [] { Answer a = Answer::reply(nodes_reply("10.0.0.1")); a.message.set_error("x"); return a; }(),
       "服务器错误: x", ""},
      {"none", Answer::of(Answer::Kind::kNone), "获取节点列表 请求超时", "", 1s},
      {"finish", Answer::of(Answer::Kind::kFinish), "获取节点列表 [req {}] 接收响应失败",
       "读取消息长度失败 (流 client bidirectional stream "},
      {"reset", reset, "获取节点列表 [req {}] 接收响应失败", "读取消息长度失败 (流 client bidirectional stream "},
      {"one over the limit", Answer::of(Answer::Kind::kOversized), "获取节点列表 [req {}] 接收响应失败",
       "消息过大 (10485761 字节) (流 client bidirectional stream "},
      {"truncated", Answer::of(Answer::Kind::kTruncated), "获取节点列表 [req {}] 接收响应失败", "读取消息体失败 (流 "},
      {"undecodable", Answer::of(Answer::Kind::kUndecodable), "获取节点列表 [req {}] 接收响应失败", "解析消息失败 (流 "},
  };
  TunnelClientSettings s = api_settings(*dns);
  with_link(api_address(*api), s,
            [&](SimpleVornQuicClient& link, Lifetime&) -> asio::awaitable<void> {
              for (const Case& c : cases) {
                SCOPED_TRACE(c.name);
                s.api_request_timeout = c.limit;
                api->script(vorn::VPN_NODES, c.answer);
                vorn::PbMessage request = link.request_vpn_nodes();
                const std::string id = request.request_id();
                auto r = co_await link.send_request(request);
                if (c.error.empty()) {
                  EXPECT_TRUE(r.has_value()) << r.error().debug_string();
                  if (r) {
                    EXPECT_TRUE(r->has_vpn_nodes_response());
                  }
                  continue;
                }
                CO_ASSERT_FALSE(r.has_value());
                EXPECT_EQ(r.error().to_string(), vorn::format(c.error, id));
                if (!c.cause.empty()) {
                  CO_ASSERT_TRUE(r.error().cause.has_value());
                  EXPECT_EQ(r.error().cause->substr(0, c.cause.size()), c.cause) << *r.error().cause;
                }
                EXPECT_TRUE(log.contains(vorn::format("[WARN] [API] 获取节点列表 [req {}] ", id)));
              }
            });
}

TEST(ApiLink, RequestIdsCountUpAndCarryTheDevice) {
  auto dns = start_dns();
  auto api = start_api();
  api->script(vorn::VPN_NODES, Answer::reply(nodes_reply("10.0.0.1")));
  with_link(api_address(*api), api_settings(*dns), [](SimpleVornQuicClient& link, Lifetime&) -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) CO_ASSERT_TRUE((co_await link.send_request(link.request_vpn_nodes())).has_value());
  });
  auto requests = api->requests();
  ASSERT_EQ(requests.size(), 3u);
  const std::uint64_t first = std::stoull(requests[0].message.request_id());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].message.request_id(), std::to_string(first + i));
    EXPECT_EQ(requests[i].message.type(), vorn::VPN_NODES);
    EXPECT_EQ(requests[i].message.vpn_nodes_request().device_id(), "DEVICE-1");
    EXPECT_FALSE(requests[i].message.vpn_nodes_request().has_last_known_hash());
  }
}

// A pushed list replaces the node list even while the node-list task still waits for its
// answer; the answer, when it comes, replaces it again. Pushes that cannot be read or decoded
// change nothing.
TEST(ApiLink, PushesReplaceTheNodeList) {
  LogCapture log;
  auto dns = start_dns();
  auto api = start_api();
  // The answer waits long enough that the push, sent once the request has arrived, is
  // taken in first even on a loaded machine.
  api->script(vorn::VPN_NODES, Answer::reply(nodes_reply("10.0.0.2")).after(3s));
  TunnelClientSettings s = api_settings(*dns);
  const auto holds = [](const char* ip) {
    return [ip] {
      auto nodes = global_atomics::get_all_vpn_nodes();
      return nodes.size() == 1 && nodes[0].ip() == ip;
    };
  };
  const auto push_of = [](const char* ip) {
    vorn::PbMessage push;
    *push.mutable_vpn_nodes_response() = node_list({{"JP", {node_record("p", ip, 1)}}});
    return push;
  };
  with_link(api_address(*api), s, [&](SimpleVornQuicClient& link, Lifetime& lifetime) -> asio::awaitable<void> {
    lifetime.spawn(link.run_node_list_task(), "node-list");
    CO_ASSERT_TRUE(co_await eventually([&] { return api->requests().size() == 1; }));
    api->push(push_of("10.0.0.9"));
    CO_ASSERT_TRUE(co_await eventually(holds("10.0.0.9")));
    EXPECT_TRUE(log.contains("[INFO] [API] 收到服务器推送的节点列表更新"));
    CO_ASSERT_TRUE(co_await eventually(holds("10.0.0.2")));
    EXPECT_TRUE(DIRECT_IPS().contains(asio::ip::make_address("10.0.0.9")));

    api->push_raw("\xff\xff\xff");                     // not a message
    api->push_raw(std::string(10'485'761, 'x'));        // over the limit
    CO_ASSERT_TRUE(co_await log.wait_async("[WARN] [API] 推送流读取失败: stream too long"));
    EXPECT_TRUE(holds("10.0.0.2")());
    api->push(push_of("10.0.0.10"));
    CO_ASSERT_TRUE(co_await eventually(holds("10.0.0.10")));
  });
}

TEST(ApiLink, SyncCountsNewDirectAddressesOnce) {
  LogCapture log;
  simple_vorn_quic_client::sync_nodes(node_list({
      {"A", {node_record("a", "10.7.0.1", 1), node_record("b", "10.7.0.1", 2)}},
      {"B", {node_record("c", "not-an-ip", 3), node_record("d", "2001:db8::7", 4)}},
  }));
  EXPECT_TRUE(log.contains("[INFO] [API] 同步 4 个节点 (新增 2 个直连 IP)")) << log.dump();
  EXPECT_TRUE(log.contains("[DEBUG] [路由器] 添加直连 IP: 10.7.0.1"));
  EXPECT_EQ(global_atomics::get_all_vpn_nodes().size(), 4u);  // the unparsable one is kept
  EXPECT_TRUE(DIRECT_IPS().contains(asio::ip::make_address("2001:db8::7")));
  simple_vorn_quic_client::sync_nodes(node_list({{"A", {node_record("a", "10.7.0.1", 1)}}}));
  EXPECT_TRUE(log.contains("[INFO] [API] 同步 1 个节点 (新增 0 个直连 IP)"));
}

// The server closes the link, goes silent, or refuses handshakes: the loop backs off and comes
// back; a reset during a backoff starts the next attempt at once.
TEST(ApiLink, ReconnectsAfterCloseSilenceAndRefusals) {
  LogCapture log;
  auto dns = start_dns();
  auto api = start_api();
  TunnelClientSettings s = api_settings(*dns);
  // Short enough to keep the silence short, long enough that a starved process neither
  // idles out a healthy link nor misses a handshake that is answered.
  s.api_idle_timeout = 2s;
  s.api_keep_alive = 300ms;
  s.api_handshake_timeout = 2s;
  with_link(api_address(*api), s, [&](SimpleVornQuicClient&, Lifetime&) -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await log.wait_async("[INFO] [API] 连接就绪: RTT="));
    api->close_connections(0, "bye");
    CO_ASSERT_TRUE(co_await log.wait_async("-> 触发重连"));
    CO_ASSERT_TRUE(co_await eventually([&] { return api->handshakes() == 2; }));

    api->set_black_hole(true);
    CO_ASSERT_TRUE(co_await log.wait_async("[API] 第 1 次重连，0.2s 后尝试...", 30s));
    CO_ASSERT_TRUE(co_await log.wait_async("[API] 第 2 次重连，0.4s 后尝试...", 30s));
    api->set_black_hole(false);
    api->refuse_handshakes(1);
    simple_vorn_quic_client::api_trigger_reconnect_reset_backoff();
    CO_ASSERT_TRUE(co_await eventually([&] { return api->handshakes() == 3; }, 30s));
  });
  EXPECT_TRUE(log.contains("[WARN] [API] 连接关闭 [")) << log.dump();
  EXPECT_TRUE(log.contains("QUIC 连接超时 (2s)，下次: 0.2s"));
  EXPECT_TRUE(log.contains("aborted by peer: the server refused to accept a new connection"));
}

// An address without a port separator fails every attempt and is retried with the backoff;
// a port that is no number falls back to 443.
TEST(ApiLink, AddressesItCannotUseAreRetried) {
  LogCapture log;
  auto dns = start_dns();
  with_link("api.vorn.test", api_settings(*dns), [&](SimpleVornQuicClient&, Lifetime&) -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await log.wait_async("[API] 第 2 次重连"));
  });
  EXPECT_TRUE(log.contains("): 无效的地址格式: api.vorn.test，下次: 0.2s")) << log.dump();
  EXPECT_TRUE(log.contains("): 无效的地址格式: api.vorn.test，下次: 0.4s"));
  log.clear();
  with_link("api.vorn.test:abc", api_settings(*dns), [&](SimpleVornQuicClient&, Lifetime&) -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await log.wait_async("[API] 连接中 port="));
  });
  EXPECT_TRUE(log.contains("-> 127.0.0.1:443")) << log.dump();
}

}  // namespace
}  // namespace brimlet::hysteria
