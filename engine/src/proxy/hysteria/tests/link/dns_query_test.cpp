// The API link's own A lookup against the test DNS server and its faults, and the names it
// refuses to ask for.
#include <gtest/gtest.h>

#include "client_config.h"
#include "dns_query.h"
#include "simple_vorn_quic_client.h"
#include "support/tunnel_fixture.h"

namespace brimlet::hysteria {
namespace {

using namespace testing;
using vorn::peers::DnsFault;

// With follow_up, a correct reply comes after the faulty one, so the client must skip a reply with
// the wrong id or from the wrong source and keep waiting. Without it, the 300 ms limit ends the
// query, which is the "(0.3s)" in the error.
TEST(DnsQuery, RepliesAndFaultsOfTheResolver) {
  auto dns = start_dns();
  const SocketAddr resolver(asio::ip::make_address(dns->address()), dns->port());
  struct Case {
    const char* name;
    DnsFault fault;
    bool follow_up;
    std::string error;  // empty: 127.0.0.1
  };
  const Case cases[] = {
      {"answer", DnsFault::kNone, false, ""},
      {"a CNAME before the A record", DnsFault::kCnameFirst, false, ""},
      {"wrong id, then the reply", DnsFault::kWrongId, true, ""},
      {"wrong source, then the reply", DnsFault::kWrongSource, true, ""},
      {"wrong id only", DnsFault::kWrongId, false, "DNS 查询超时 (0.3s)"},
      {"wrong source only", DnsFault::kWrongSource, false, "DNS 查询超时 (0.3s)"},
      {"silence", DnsFault::kSilence, false, "DNS 查询超时 (0.3s)"},
      {"short", DnsFault::kShortAnswer, false, "DNS 响应过短 (11B)"},
      {"no answer", DnsFault::kNoAnswer, false, "DNS 响应无应答记录"},
      {"CNAME only", DnsFault::kCnameOnly, false, "DNS 响应中无 A 记录"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dns->set_fault(c.fault, c.follow_up);
    auto r = run(simple_vorn_quic_client::resolve_dns_via_udp("api.vorn.test", 8443, resolver, 300ms));
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().debug_string();
      EXPECT_EQ(*r, SocketAddr(asio::ip::make_address("127.0.0.1"), 8443));
    } else {
      ASSERT_FALSE(r.has_value());
      // The text must match exactly; e.g. the short answer is reported with its size as "(11B)".
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
  // Every query had its own identifier.
  auto queries = dns->queries();
  std::set<std::uint16_t> ids;
  for (const auto& q : queries) {
    ids.insert(q.id);
    EXPECT_EQ(q.name, "api.vorn.test");
    EXPECT_EQ(q.type, 1);
  }
  // More than half of the identifiers must be distinct, which leaves room for a chance repeat
  // among random ones.
  EXPECT_GT(ids.size(), queries.size() / 2);
}

TEST(DnsQuery, NamesAreCheckedBeforeAnythingIsSent) {
  auto dns = start_dns();
  const SocketAddr resolver(asio::ip::make_address(dns->address()), dns->port());
  struct Case {
    std::string host;
    std::string error;
  };
  const Case cases[] = {
      {"a..vorn.test", "invalid domain name [a..vorn.test]: empty label"},
      {std::string(64, 'a') + ".test", "invalid domain name [" + std::string(64, 'a') + ".test]: label longer than 63 bytes"},
      {std::string(250, 'a').replace(60, 1, ".").replace(120, 1, ".").replace(180, 1, ".") + ".test",
       "name longer than 253 bytes"},
  };
  for (const Case& c : cases) {
    auto r = run(simple_vorn_quic_client::resolve_dns_via_udp(c.host, 443, resolver, 300ms));
    ASSERT_FALSE(r.has_value());
    // Checked as a substring, since the full error carries more text around the reason.
    EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << r.error().to_string();
  }
  // None of the three names may produce a query.
  EXPECT_TRUE(dns->queries().empty());
}

// An API host written as an address is dialled as it is: no query goes out.
TEST(DnsQuery, AnAddressAsApiHostSendsNoQuery) {
  LogCapture log;
  auto dns = start_dns();
  auto api = start_api();
  TunnelClientSettings s = test_settings();
  // The resolver points at the test DNS server, so any lookup would show up in its queries().
  s.dns_resolver = SocketAddr(asio::ip::make_address(dns->address()), dns->port());
  run([](const vorn::peers::ApiServer& api, const TunnelClientSettings& s) -> asio::awaitable<void> {
    // The lifetime tracks the connection and closes it on stop(), before the runtime ends.
    Lifetime lifetime(co_await asio::this_coro::executor);
    auto [tx, rx] = vorn::async::unbounded_channel<ReconnectRequest>();
    SimpleVornQuicClient link("127.0.0.1:" + std::to_string(api.port()), "D", std::move(rx), s, lifetime);
    auto config = build_api_client_config(s);
    CO_ASSERT_TRUE(config.has_value());
    auto conn = co_await link.connect_to_api(std::move(*config));
    CO_ASSERT_TRUE(conn.has_value());
    lifetime.track(*conn);
    // The client counts the handshake done once it has sent its Finished; the server only when
    // that arrives.
    EXPECT_TRUE(co_await eventually([&] { return api.handshakes() == 1; }))
        << "waited for the API server to complete the handshake";
    co_await lifetime.stop();
  }(*api, s));
  EXPECT_TRUE(dns->queries().empty());
  // Exactly one handshake, and no queries: the address was dialled directly.
  EXPECT_EQ(api->handshakes(), 1u);
}

}  // namespace
}  // namespace brimlet::hysteria
