// The always-on link against the test API and DNS servers: connecting, every way an answer
// can go wrong, pushes, reconnects and the backoff.
#include "link/always_on_quic_client.h"

#include "support/service_fixture.h"
#include "vorn/async/time.h"
#include "vorn/peers/node_server.h"

namespace vorn::api {
namespace {

using namespace test;

// Builds a QuicClient that trusts the test PKI's CA. A creation failure becomes an exception, so
// the test fails at once instead of carrying an empty result forward.
std::shared_ptr<const QuicClient> client(const std::string& server_host, const LinkSettings& settings) {
  auto c = QuicClient::create(server_host, settings, pki().ca_pem());
  if (!c) throw std::runtime_error(c.error());
  return *c;
}

// Members are initialized in declaration order. dns must come before settings, because the fast
// link settings point the link's resolver at this DNS server's port.
struct World {
  std::unique_ptr<peers::DnsServer> dns = dns_server();
  std::unique_ptr<peers::ApiServer> api = api_server();
  LinkSettings settings = fast_link(dns->port());

  // Gives the host in name form with kApiHost, so every connection attempt goes through a lookup
  // on the test DNS server.
  std::string host() const { return std::string(kApiHost) + ":" + std::to_string(api->port()); }
  // Starts the link at once, so it begins connecting before the caller's first request. Every test
  // that uses this shuts the link down before the fixture's servers go away.
  std::shared_ptr<AlwaysOnQuicClient> link(const asio::any_io_executor& ex) const {
    auto l = AlwaysOnQuicClient::create(ex, client(host(), settings));
    l->start();
    return l;
  }
};

// Returns the running coroutine's executor, so links and spawned tasks share the executor that
// run_multi drives.
asio::awaitable<asio::any_io_executor> executor() { co_return co_await asio::this_coro::executor; }

TEST(LinkConnect, ReachesTheServerByNameAndByAddressLiteral) {
  auto dns = dns_server();
  auto api4 = api_server();
  peers::ApiOptions v6;
  v6.quic.address = "::1";
  auto api6 = api_server(v6);
  const LinkSettings settings = fast_link(dns->port());
  run_multi([&]() -> asio::awaitable<void> {
    struct Case {
      std::string host;
      size_t queries;  // DNS queries the attempt makes
    };
    // Each case states its expected DNS queries. Name forms make one lookup; the IPv4 and
    // bracketed IPv6 literals make none. The last case shows that a "+" before the port is
    // accepted and still resolves by name.
    const Case cases[] = {
        {std::string(kApiHost) + ":" + std::to_string(api4->port()), 1},
        {"127.0.0.1:" + std::to_string(api4->port()), 0},
        {"[::1]:" + std::to_string(api6->port()), 0},
        {std::string(kApiHost) + ":+" + std::to_string(api4->port()), 1},
    };
    for (const Case& c : cases) {
      // Counts the queries before each attempt, so only that attempt's lookups are compared with
      // the case.
      const size_t before = dns->queries().size();
      auto r = co_await client(c.host, settings)->connect();
      CO_ASSERT_TRUE(r);
      EXPECT_EQ(dns->queries().size() - before, c.queries) << c.host;
      // Closes each connection with application code 0, so it does not stay open into the next
      // case.
      r->connection.close(ferrule::VarInt::from_u32(0), {});
    }
  }());
}

TEST(LinkConnect, RefusesServersThatAreNotTheApiServer) {
  auto dns = dns_server();
  auto wrong_name = api_server({}, &certs().wrong_name);
  auto expired = api_server({}, &certs().expired);
  auto self_signed = api_server({}, &certs().self_signed);
  peers::NodeOptions node_options;
  node_options.quic.cert_file = certs().good.cert_file;
  node_options.quic.key_file = certs().good.key_file;
  peers::NodeServer node(node_options);  // speaks "h3", not "vornvpn"
  ASSERT_TRUE(node.start());
  const LinkSettings settings = fast_link(dns->port());
  run_multi([&]() -> asio::awaitable<void> {
    // The three certificate faults and a node that speaks another protocol must all fail. The
    // failure text must start with the QUIC connect-failure prefix rather than come from a later
    // step.
    for (std::uint16_t port : {wrong_name->port(), expired->port(), self_signed->port(), node.port()}) {
      auto r = co_await client(std::string(kApiHost) + ":" + std::to_string(port), settings)->connect();
      CO_ASSERT_FALSE(r);
      // rfind(prefix, 0) == 0 holds only when the text begins with the prefix.
      EXPECT_EQ(r.error().text().rfind("QUIC 连接失败: ", 0), 0u) << r.error().text();
    }
  }());
  // Not one of the three certificate servers counts a completed handshake, so the client refuses
  // them while the handshake is still in progress.
  EXPECT_EQ(wrong_name->handshakes() + expired->handshakes() + self_signed->handshakes(), 0u);
}

TEST(LinkConnect, ServerHostFormsThatCannotConnectFailBeforeAnyTraffic) {
  auto dns = dns_server();
  const LinkSettings settings = fast_link(dns->port());
  // label64 is one byte over the 63-byte label limit. name254 is 63 + 1 + 63 + 1 + 63 + 1 + 62 =
  // 254 bytes, one over the 253-byte name limit.
  const std::string label64(64, 'a');
  const std::string name254 = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                              std::string(62, 'd');
  struct Case {
    std::string host;
    std::string outer;
    std::string cause;
  };
  // A missing port, a missing host and an empty host fail with only the outer address-format text.
  // The over-long names pass parsing, then fail in the DNS step, with the invalid-name text as the
  // second chain entry.
  const Case cases[] = {
      {"api.vorn.test", "无效的地址格式: api.vorn.test", ""},
      {":8443", "无效的地址格式: :8443", ""},
      {"", "无效的地址格式: ", ""},
      {label64 + ".vorn.test:8443", "DNS 解析失败: " + label64 + ".vorn.test:8443", "无效的域名: " + label64 + ".vorn.test"},
      {name254 + ":8443", "DNS 解析失败: " + name254 + ":8443", "无效的域名: " + name254},
  };
  run_multi([&]() -> asio::awaitable<void> {
    for (const Case& c : cases) {
      auto r = co_await client(c.host, settings)->connect();
      CO_ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.outer) << c.host;
      // An empty cause means the case checks only the outer text.
      if (!c.cause.empty()) {
        CO_ASSERT_TRUE(r.error().chain().size() >= 2);
        EXPECT_EQ(r.error().chain()[1], c.cause);
      }
    }
  }());
  // No form reaches the DNS server; each one fails before any query is sent.
  EXPECT_TRUE(dns->queries().empty());
}

TEST(LinkConnect, LookupFailureIsTheOuterTextOverItsCause) {
  auto dns = dns_server();
  // A silent server never answers, so only dns_timeout ends the lookup.
  dns->set_fault(peers::DnsFault::kSilence);
  LinkSettings settings = fast_link(dns->port());
  settings.dns_timeout = 300ms;
  run_multi([&]() -> asio::awaitable<void> {
    auto r = co_await client("api.vorn.test:8443", settings)->connect();
    CO_ASSERT_FALSE(r);
    // chain_text joins the outer text and its cause with ": ", which puts the 300 ms timeout at
    // the end.
    EXPECT_EQ(r.error().chain_text(), "DNS 解析失败: api.vorn.test:8443: DNS 查询超时 (300ms)");
  }());
}

TEST(LinkRequests, EachAnswerKindGivesItsResultWithoutReconnecting) {
  using Kind = peers::Answer::Kind;
  struct Case {
    const char* what;
    peers::Answer answer;
    std::string expected;  // "ok", "error:<text>", or the failure text
  };
  auto reply_with_error = peers::Answer::error("业务失败");
  auto padded = peers::Answer::reply();
  // 10'485'760 = 10 × 1024 × 1024. A reply padded to exactly this size must still succeed, while
  // the oversized kind goes past it and fails.
  padded.pad_to = 10'485'760;
  auto truncated = peers::Answer::of(Kind::kTruncated);
  truncated.message.set_error("x");
  const Case cases[] = {
      {"reply", peers::Answer::reply(), "ok"},
      {"error reply", reply_with_error, "error:业务失败"},
      {"finish", peers::Answer::of(Kind::kFinish), "[r-1] 接收响应失败"},
      {"reset", peers::Answer::of(Kind::kReset), "[r-1] 接收响应失败"},
      {"oversized", peers::Answer::of(Kind::kOversized), "[r-1] 接收响应失败"},
      {"padded to the limit", padded, "ok"},
      {"truncated", truncated, "[r-1] 接收响应失败"},
      {"undecodable", peers::Answer::of(Kind::kUndecodable), "[r-1] 接收响应失败"},
  };
  World w;
  // The 10 MiB reply takes seconds under sanitizers on a loaded machine.
  w.settings.request_timeout = 60s;
  LogRecorder log;
  run_multi([&]() -> asio::awaitable<void> {
    auto link = w.link(co_await executor());
    for (const Case& c : cases) {
      // Sets how the server answers CHAT_ROOMS for this case, then sends one request through the
      // same link.
      w.api->script(CHAT_ROOMS, c.answer);
      auto r = co_await link->send_message_with_response(message(CHAT_ROOMS, "r-1"));
      // Reduces each result to one string: the failure text when the request failed, "ok" for a
      // reply with an empty error, or "error:" plus the business error the server put in the
      // reply.
      std::string got = !r ? r.error().text() : r->error().empty() ? "ok" : "error:" + r->error();
      EXPECT_EQ(got, c.expected) << c.what;
      // Only a decoded reply has a type and request id, and both must echo the request.
      if (r) {
        EXPECT_EQ(r->type(), CHAT_ROOMS);
        EXPECT_EQ(r->request_id(), "r-1");
      }
    }
    link->shutdown();
  }());
  // All eight cases share one handshake, whether the answer arrived, failed or was malformed.
  EXPECT_EQ(w.api->handshakes(), 1u) << "stream-level failures never reconnect";
}

TEST(LinkRequests, AnswerThatNeverComesEndsAtTheLimitWithoutReconnecting) {
  World w;
  w.settings.request_timeout = 300ms;
  LogRecorder log;
  run_multi([&]() -> asio::awaitable<void> {
    auto link = w.link(co_await executor());
    // Connected first: the limit below is the request's alone, whatever a handshake takes.
    CO_ASSERT_TRUE(co_await eventually([&] { return link->has_connection(); }));
    // kNone means the server never answers, so only request_timeout ends the wait.
    w.api->script(CHAT_ROOMS, peers::Answer::of(peers::Answer::Kind::kNone));
    auto r = co_await link->send_message_with_response(message(CHAT_ROOMS, "r-123456789"));
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "请求超时");
    EXPECT_TRUE(r.error().is_timeout());
    // The log shows the request id cut to its first eight characters: "r-123456789" becomes
    // "r-123456". It also shows the configured 300 ms.
    EXPECT_TRUE(log.contains("[WARN] [vorn-api] CHAT_ROOMS [r-123456] 超时 (300ms)"));
    link->shutdown();
  }());
  EXPECT_EQ(w.api->handshakes(), 1u);
}

TEST(LinkRequests, RequestWithoutAnswerIsDeliveredAndHasATimeLimit) {
  World w;
  peers::ApiOptions starved;
  // The fixture's own server is the healthy target. This second server gives no stream credit at
  // all.
  starved.quic.max_streams_bidi = 0;  // no stream credit: the request can never be written
  auto blocked = api_server(starved);
  // A copy of the fixture settings with a 300 ms limit, used only by the stuck link.
  LinkSettings limited = w.settings;
  limited.request_timeout = 300ms;
  run_multi([&]() -> asio::awaitable<void> {
    auto link = w.link(co_await executor());
    auto r = co_await link->send_message_without_response(message(CHAT_READ_RECEIPT, "rr"));
    CO_ASSERT_TRUE(r);
    // Delivery is checked on the server, because a request without an answer returns nothing to
    // compare.
    CO_ASSERT_TRUE(co_await eventually([&] { return w.api->requests().size() == 1; }));
    EXPECT_EQ(w.api->requests()[0].message.request_id(), "rr");

    auto stuck = AlwaysOnQuicClient::create(co_await executor(),
                                            client("127.0.0.1:" + std::to_string(blocked->port()), limited));
    stuck->start();
    // The stuck link can never write the request, so even a request without an answer ends at
    // request_timeout instead of waiting forever.
    auto t = co_await stuck->send_message_without_response(message(CHAT_READ_RECEIPT, "rr"));
    CO_ASSERT_FALSE(t);
    EXPECT_EQ(t.error().text(), "请求超时");
    EXPECT_TRUE(t.error().is_timeout());
    link->shutdown();
    stuck->shutdown();
  }());
}

// A push whose encoding is exactly `size` bytes.
std::string push_of_size(std::size_t size) {
  PbMessage m;
  m.set_type(CHAT_PUSH);
  m.mutable_chat_push_event()->set_event_type("new_message");
  // base is the encoded size without any content.
  const std::size_t base = m.ByteSizeLong();
  // The content grows the message by its bytes plus a key and a length of a few bytes.
  std::string content(size - base - 8, 'x');
  m.mutable_chat_push_event()->mutable_message()->set_content(content);
  while (m.ByteSizeLong() < size) m.mutable_chat_push_event()->mutable_message()->mutable_content()->push_back('x');
  while (m.ByteSizeLong() > size) m.mutable_chat_push_event()->mutable_message()->mutable_content()->pop_back();
  return m.SerializeAsString();
}

TEST(LinkPushes, DeliversPushesUpToTheLimitAndRefusesTheRest) {
  World w;
  LogRecorder log;
  run_multi([&]() -> asio::awaitable<void> {
    auto link = w.link(co_await executor());
    // Subscribes before any push is sent, so the first push cannot pass before a receiver exists.
    auto pushes = link->subscribe_pushes();
    // A completed request proves the link is connected before the server starts pushing.
    auto ok = co_await link->send_message_with_response(message(CHAT_ROOMS, "1"));  // connected
    CO_ASSERT_TRUE(ok);

    const std::string at_limit = push_of_size(10'485'760);
    CO_ASSERT_TRUE(at_limit.size() == 10'485'760u);
    CO_ASSERT_TRUE(w.api->push_raw(at_limit));
    auto got = co_await async::timeout(30s, pushes.recv());
    CO_ASSERT_TRUE(got && *got);
    // The content holds all but a few bytes of the 10 MiB push; the rest is the event type and
    // framing.
    EXPECT_EQ((*got)->chat_push_event().message().content().size() + 20 > 10'485'000, true);

    // One byte over the limit: the push stream read fails with "stream too long" and nothing is
    // delivered. The later pushes show that the push path still works after this.
    CO_ASSERT_TRUE(w.api->push_raw(push_of_size(10'485'761)));
    EXPECT_TRUE(co_await log.wait_for("⚠️ 推送流读取失败: stream too long"));
    // Three 0xff bytes are not a valid protobuf. The decode failure is logged together with the
    // payload length 3.
    CO_ASSERT_TRUE(w.api->push_raw("\xff\xff\xff"));
    EXPECT_TRUE(co_await log.wait_for("📡 [QUIC-RECV] ❌ Protobuf 解码失败: "));
    EXPECT_TRUE(log.contains(", payload_len=3"));

    constexpr int kMany = 100;
    for (int i = 0; i < kMany; ++i) {
      PbMessage m = message(CHAT_PUSH, "");
      m.mutable_chat_push_event()->set_room_id(i);
      w.api->push(m);
    }
    // Collects distinct room ids until all 100 have been seen. Arrival order is not checked.
    std::set<std::int64_t> rooms;
    while (rooms.size() < kMany) {
      auto p = co_await async::timeout(30s, pushes.recv());
      CO_ASSERT_TRUE(p && *p);
      rooms.insert((*p)->chat_push_event().room_id());
    }
    link->shutdown();
  }());
}

TEST(LinkReconnect, NextRequestSucceedsAfterCloseBlackHoleAndRestart) {
  World w;
  // With a 200 ms keep-alive and a 600 ms idle timeout, a black-holed connection is dropped within
  // about 600 ms.
  w.settings.idle_timeout = 600ms;
  w.settings.keep_alive = 200ms;
  run_multi([&]() -> asio::awaitable<void> {
    auto link = w.link(co_await executor());
    CO_ASSERT_TRUE(co_await link->send_message_with_response(message(CHAT_ROOMS, "1")));

    // The server closes with code 0. Once the link sees the loss, the next request must reconnect
    // by itself.
    w.api->close_connections(0, "bye");
    CO_ASSERT_TRUE(co_await eventually([&] { return !link->has_connection(); }));
    EXPECT_TRUE(co_await link->send_message_with_response(message(CHAT_ROOMS, "2")));

    // While the black hole is on, keep-alives go unanswered, so only the idle timeout ends the
    // connection.
    w.api->set_black_hole(true);
    CO_ASSERT_TRUE(co_await eventually([&] { return !link->has_connection(); }));
    w.api->set_black_hole(false);
    EXPECT_TRUE(co_await link->send_message_with_response(message(CHAT_ROOMS, "3")));

    // Keeps the port, so the restarted server is at the address the link already holds.
    const std::uint16_t port = w.api->port();
    w.api->stop();
    // Resetting destroys the server, so the link sees an endpoint that is gone, not one that is
    // only silent.
    w.api.reset();
    CO_ASSERT_TRUE(co_await eventually([&] { return !link->has_connection(); }));
    peers::ApiOptions same_port;
    same_port.quic.port = port;
    w.api = api_server(same_port);
    EXPECT_TRUE(co_await link->send_message_with_response(message(CHAT_ROOMS, "4")));
    link->shutdown();
  }());
}

TEST(LinkReconnect, BackoffCountsFailuresAndOnlyAResetCutsAWaitShort) {
  World w;
  w.dns->remove_record(kApiHost);  // every attempt fails at once, with one query each
  // 2, 4, 8 s: the third wait is long enough that the requests and the reset below happen
  // inside it even on a loaded machine.
  w.settings.backoff_unit = 500ms;
  w.settings.backoff_cap = 10s;
  // A short acquire limit makes each request during the wait fail after 50 ms. Because the wait is
  // 8 s, those requests end long before it does.
  w.settings.acquire_timeout = 50ms;
  LogRecorder log;
  run_multi([&]() -> asio::awaitable<void> {
    auto link = w.link(co_await executor());
    // Attempts at 0, then after 2 s and 4 s; the third failure waits 8 s.
    CO_ASSERT_TRUE(co_await log.wait_for("🔄 第 3 次重连，8s 后尝试..."));
    EXPECT_TRUE(log.contains("🔄 第 1 次重连，2s 后尝试..."));
    EXPECT_TRUE(log.contains("🔄 第 2 次重连，4s 后尝试..."));
    EXPECT_TRUE(log.contains("下次: 2s"));
    const size_t attempts = w.dns->queries().size();
    // Three failed attempts so far, each making exactly one DNS query.
    EXPECT_EQ(attempts, 3u);

    // Requests during the wait join the attempt at its end.
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(co_await link->send_message_with_response(message(CHAT_ROOMS, "x")));
    // No new query: the failed requests did not start attempts of their own.
    EXPECT_EQ(w.dns->queries().size(), attempts);

    // A reset starts the next attempt at once.
    link->request_reconnect(true);
    EXPECT_TRUE(co_await eventually([&] { return w.dns->queries().size() == attempts + 1; }, 5s))
        << "waited for the attempt that the reset starts before the 8 s wait ends";
    EXPECT_TRUE(co_await log.wait_for("📱 退避期间收到前台信号，立即重连"));
    link->shutdown();
  }());
}

TEST(LinkReconnect, ServerThatClosesRightAfterEachHandshakeCausesNoStorm) {
  auto dns = dns_server();
  peers::ApiOptions closing;
  closing.quic.close_after = 50ms;
  auto api = api_server(closing);
  LinkSettings settings = fast_link(dns->port());
  settings.backoff_unit = 50ms;  // 200, 400, 500 ms
  settings.backoff_cap = 500ms;
  LogRecorder log;
  run_multi([&]() -> asio::awaitable<void> {
    auto link = AlwaysOnQuicClient::create(co_await executor(),
                                           client("127.0.0.1:" + std::to_string(api->port()), settings));
    link->start();
    // Connections that end before they proved stable count as failures: the waits grow.
    CO_ASSERT_TRUE(co_await log.wait_for("🔄 第 3 次重连，500ms 后尝试..."));
    EXPECT_TRUE(log.contains("🔄 第 1 次重连，200ms 后尝试..."));
    EXPECT_TRUE(log.contains("🔄 第 2 次重连，400ms 后尝试..."));
    // Three connections so far; the fourth only after the 500 ms wait.
    EXPECT_GE(api->handshakes(), 3u);
    EXPECT_LE(api->handshakes(), 4u);
    link->shutdown();
  }());
}

TEST(LinkReconnect, IdleWhileTheServerIsDown) {
  World w;
  w.dns->remove_record(kApiHost);
  w.settings.backoff_unit = 1s;  // the real backoff: 4 s after the first failure
  w.settings.backoff_cap = 10s;
  LogRecorder log;
  run_multi([&]() -> asio::awaitable<void> {
    auto link = w.link(co_await executor());
    CO_ASSERT_TRUE(co_await log.wait_for("🔄 第 1 次重连，4s 后尝试..."));
    // Measures process CPU over one second inside the 4 s wait. Under 100 ms shows the link sleeps
    // on a timer instead of polling.
    const auto before = process_cpu_time();
    co_await async::sleep(1s);
    const auto used = process_cpu_time() - before;
    EXPECT_LT(used, 100ms) << "the link polls nothing while it waits";
    link->shutdown();
  }());
}

}  // namespace
}  // namespace vorn::api
