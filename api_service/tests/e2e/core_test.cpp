// The service core over the real link to the test API server: the retry, the configuration
// fetch and its re-fetches after reconnections.
#include "core/vorn_api.h"

#include <asio/this_coro.hpp>
#include <regex>

#include "link/always_on_quic_client.h"
#include "support/service_fixture.h"
#include "vorn/async/time.h"

namespace vorn::api {
namespace {

using namespace test;

// Gives a coroutine its own executor, so a test body can reach it with `co_await executor()` and
// hand it to the core and to spawned tasks.
asio::awaitable<asio::any_io_executor> executor() { co_return co_await asio::this_coro::executor; }

// Holds one test's servers and settings, and each test builds its own. Members start in
// declaration order, so `dns` exists before `link_settings` reads `dns->port()`.
struct World {
  std::unique_ptr<peers::DnsServer> dns = dns_server();
  std::unique_ptr<peers::ApiServer> api = api_server();
  LinkSettings link_settings = fast_link(dns->port());
  // With a 10 ms retry unit, the retry test expects the fetch's first two failures to wait 20 ms
  // and then 40 ms.
  CoreSettings core_settings = [] {
    CoreSettings s;
    s.fetch_start_delay = 300ms;
    s.fetch_retry_unit = 10ms;
    return s;
  }();

  // Each call builds a new client and core. A failed client creation, such as unloadable trust
  // roots, throws with the client's error text, so the test stops at setup.
  std::shared_ptr<VornAPI> core(const asio::any_io_executor& ex) const {
    auto client = QuicClient::create(std::string(kApiHost) + ":" + std::to_string(api->port()), link_settings,
                                     pki().ca_pem());
    if (!client) throw std::runtime_error(client.error());
    return VornAPI::create(ex, AlwaysOnQuicClient::create(ex, *client), core_settings);
  }

  // Keeps only the recorded requests that decoded and have the given type, in the server's order.
  // Copies are returned, so a caller can keep them while the server goes on recording.
  std::vector<peers::ApiRequest> requests_of(MessageType type) const {
    std::vector<peers::ApiRequest> out;
    for (auto& r : api->requests()) {
      if (r.decoded && r.message.type() == type) out.push_back(r);
    }
    return out;
  }
};

ClientConfigRequest start_request(const std::string& device) {
  ClientConfigRequest r;
  r.set_device_id(device);
  r.set_os_type("macOS");
  return r;
}

// With `with_nodes` false, the reply has no `nodes_response` at all, which the reconnection test
// relies on. With true, it has one node under "US".
PbMessage config_reply(bool with_nodes) {
  PbMessage m;
  auto* config = m.mutable_client_config_response();
  config->set_my_ip("192.0.2.1");
  if (with_nodes) {
    VpnNode node;
    node.set_ip("10.9.0.1");
    *(*config->mutable_nodes_response()->mutable_nodes_by_country())["US"].add_nodes() = node;
  }
  return m;
}

TEST(CoreOverLink, RequestCutOffByTheServerIsDeliveredAgainWithTheSameId) {
  World w;
  // The first CHAT_ROOMS request gets no answer and the second gets a reply, so only a resend on a
  // new connection can complete the request.
  w.api->script(CHAT_ROOMS, {peers::Answer::of(peers::Answer::Kind::kNone), peers::Answer::reply()});
  run_multi([&]() -> asio::awaitable<void> {
    auto core = w.core(co_await executor());
    core->link().start();
    const PbMessage request = message(CHAT_ROOMS, "retry-1");  // outlives the task, which awaits it
    // Spawned rather than awaited, so the test can cut the connection while the request is still
    // pending.
    auto pending = async::spawn(co_await executor(), core->send_request_with_response(request));
    // Waits for the server to record the first delivery before closing. A close that came first
    // would leave only one delivery.
    CO_ASSERT_TRUE(co_await eventually([&] { return w.requests_of(CHAT_ROOMS).size() == 1; }));
    w.api->close_connections(0, "restart");
    auto r = co_await async::timeout(30s, pending.join());
    // Three layers, checked in order: the timeout, the task's join, and the request's own result.
    CO_ASSERT_TRUE(r && *r && **r);
    EXPECT_EQ((**r)->request_id(), "retry-1");
    core->shutdown();
  }());
  const auto delivered = w.requests_of(CHAT_ROOMS);
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[0].message.request_id(), "retry-1");
  EXPECT_EQ(delivered[1].message.request_id(), "retry-1");
  // Different connections show that the second delivery is the resend after the cut.
  EXPECT_NE(delivered[0].connection, delivered[1].connection);
}

TEST(CoreOverLink, RequestOverItsTimeLimitIsNotSentAgain) {
  World w;
  // The server never answers, so the 300 ms request limit decides the outcome.
  w.link_settings.request_timeout = 300ms;
  w.api->script(CHAT_ROOMS, peers::Answer::of(peers::Answer::Kind::kNone));
  run_multi([&]() -> asio::awaitable<void> {
    auto core = w.core(co_await executor());
    core->link().start();
    // Connected first: the limit below is the request's alone, whatever a handshake takes.
    CO_ASSERT_TRUE(co_await eventually([&] { return core->link().has_connection(); }));
    auto r = co_await core->send_request_with_response(message(CHAT_ROOMS, "slow"));
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "QUIC错误: 请求超时");
    // The request left before its limit ran out; the server's thread may see it only now.
    EXPECT_TRUE(co_await eventually([&] { return !w.requests_of(CHAT_ROOMS).empty(); }))
        << "waited for the server to receive the request";
    core->shutdown();
  }());
  // Checked after shutdown: exactly one delivery, so a request that timed out was never resent.
  EXPECT_EQ(w.requests_of(CHAT_ROOMS).size(), 1u);
}

TEST(CoreOverLink, FetchRetriesUntilTheServerAnswersWithAConfiguration) {
  World w;
  PbMessage other;
  other.mutable_chat_rooms_response();
  // The first request is the re-fetch of the first connection; the fetch task follows.
  w.api->script(CLIENT_CONFIG, {peers::Answer::error("维护中"), peers::Answer::error("维护中"),
                                peers::Answer::reply(other), peers::Answer::reply(config_reply(true))});
  LogRecorder log;
  std::vector<PbMessage::PayloadCase> seen;
  run_multi([&]() -> asio::awaitable<void> {
    auto core = w.core(co_await executor());
    auto configs = core->subscribe_config();
    auto nodes = core->subscribe_nodes();
    core->start(start_request("dev-1"));
    auto first = co_await async::timeout(30s, nodes.recv());
    CO_ASSERT_TRUE(first && *first);
    // The first node list is the one as the server sent it, with no speed-test result filled in.
    EXPECT_EQ((*first)->nodes_by_country().at("US").nodes(0).speed_test_result(), "") << "the initial list as sent";
    for (int i = 0; i < 2; ++i) {
      auto c = co_await async::timeout(30s, configs.recv());
      CO_ASSERT_TRUE(c && *c);
      EXPECT_EQ((*c)->my_ip(), "192.0.2.1");
    }
    EXPECT_TRUE(core->last_nodes().has_value());
    core->shutdown();
  }());
  EXPECT_TRUE(log.contains("获取客户端配置失败 (第1次): 业务错误: 未收到有效的客户端配置响应, 20ms后重试"));
  EXPECT_TRUE(log.contains("获取客户端配置失败 (第2次): 业务错误: 未收到有效的客户端配置响应, 40ms后重试"));
  EXPECT_FALSE(log.contains("(第3次)"));
  const auto asked = w.requests_of(CLIENT_CONFIG);
  ASSERT_EQ(asked.size(), 4u);
  // Matches a version-4 UUID. Together with the set below, it shows that each of the four requests
  // had its own fresh id.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> ids;
  for (const auto& r : asked) {
    EXPECT_TRUE(std::regex_match(r.message.request_id(), uuid)) << r.message.request_id();
    EXPECT_EQ(r.message.client_config_request().device_id(), "dev-1");
    ids.insert(r.message.request_id());
  }
  EXPECT_EQ(ids.size(), 4u) << "a new id for every fetch";
}

TEST(CoreOverLink, NewerStartReplacesAFetchStillRetrying) {
  World w;
  w.api->script(CLIENT_CONFIG, peers::Answer::error("维护中"));
  LogRecorder log;
  std::chrono::steady_clock::time_point second_start;
  run_multi([&]() -> asio::awaitable<void> {
    auto core = w.core(co_await executor());
    auto configs = core->subscribe_config();
    core->start(start_request("dev-old"));
    // Waits for the second failure, so the old fetch is mid-retry when the newer start arrives.
    CO_ASSERT_TRUE(co_await log.wait_for("(第2次)"));
    // Rescripted before the second start, so the new fetch succeeds on its first request.
    w.api->script(CLIENT_CONFIG, peers::Answer::reply(config_reply(false)));
    second_start = std::chrono::steady_clock::now();
    core->start(start_request("dev-new"));
    auto c = co_await async::timeout(30s, configs.recv());
    CO_ASSERT_TRUE(c && *c);
    co_await async::sleep(300ms);  // longer than the old task's next retry delays
    core->shutdown();
  }());
  size_t newer = 0;
  for (const auto& r : w.requests_of(CLIENT_CONFIG)) {
    // Requests before `second_start` belong to the old fetch. Any request after it must carry
    // "dev-new", so the old task must have stopped retrying.
    if (r.at < second_start) continue;
    EXPECT_EQ(r.message.client_config_request().device_id(), "dev-new");
    ++newer;
  }
  EXPECT_GE(newer, 1u);
}

TEST(CoreOverLink, ConfigurationWithoutNodesAndEveryReconnectionFetchesAgain) {
  World w;
  w.api->script(CLIENT_CONFIG, peers::Answer::reply(config_reply(false)));
  run_multi([&]() -> asio::awaitable<void> {
    auto core = w.core(co_await executor());
    auto nodes = core->subscribe_nodes();
    core->start(start_request("dev-1"));
    // Two requests: the first connection's re-fetch and the fetch task, as in the retry test.
    CO_ASSERT_TRUE(co_await eventually([&] { return w.requests_of(CLIENT_CONFIG).size() == 2; }));
    co_await async::sleep(100ms);
    // `try_recv` does not wait, so this checks only what was published in the 100 ms before.
    EXPECT_FALSE(nodes.try_recv()) << "no node list without nodes_response";
    EXPECT_FALSE(core->last_nodes().has_value());

    w.api->close_connections(0, "bye");
    EXPECT_TRUE(co_await eventually([&] { return w.requests_of(CLIENT_CONFIG).size() == 3; }));
    co_await async::sleep(100ms);
    // After the pause, the count must still be three: the reconnection fetched exactly once more.
    EXPECT_EQ(w.requests_of(CLIENT_CONFIG).size(), 3u) << "one re-fetch per reconnection";
    core->shutdown();
  }());
}

TEST(CoreOverLink, TrustRootsThatCannotBeLoadedFailCreationAndNothingElse) {
  auto client = QuicClient::create("api.vorn.test:443", LinkSettings{}, std::string("not a certificate"));
  ASSERT_FALSE(client);
  // `rfind(prefix, 0) == 0` checks that the error text starts with the prefix.
  EXPECT_EQ(client.error().rfind("trust store: ", 0), 0u) << client.error();
  // The same call with the test CA succeeds without contacting any server, so only the trust roots
  // decide the earlier failure.
  EXPECT_TRUE(QuicClient::create("api.vorn.test:443", LinkSettings{}, pki().ca_pem()));
}

}  // namespace
}  // namespace vorn::api
