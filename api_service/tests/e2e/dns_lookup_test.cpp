// The link's address lookup against the test DNS server and each of its faults.
#include "link/dns_lookup.h"

#include <set>

#include "support/service_fixture.h"

namespace vorn::api {
namespace {

using namespace test;

// Queries the test DNS server over UDP on loopback with a 300 ms limit. That limit is the
// "(300ms)" in the expected timeout texts.
asio::awaitable<Result<asio::ip::address_v4, LinkError>> lookup(const peers::DnsServer& dns, std::string host) {
  LookupSettings settings{asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), dns.port()), 300ms};
  co_return co_await resolve_dns_via_udp(std::move(host), settings);
}

// `follow_up` true sends a correct reply after the faulty one, so the lookup must skip the bad
// packet and keep waiting. With false, only the fault arrives, and a fault that the lookup ignores
// ends in the 300 ms timeout.
TEST(DnsLookup, EachFaultGivesItsText) {
  using peers::DnsFault;
  struct Case {
    const char* what;
    DnsFault fault;
    bool follow_up;
    std::string expected;  // an address, or the error text
  };
  const Case cases[] = {
      {"plain answer", DnsFault::kNone, false, "127.0.0.1"},
      {"wrong id, then the answer", DnsFault::kWrongId, true, "127.0.0.1"},
      {"wrong id only", DnsFault::kWrongId, false, "DNS 查询超时 (300ms)"},
      {"wrong source, then the answer", DnsFault::kWrongSource, true, "127.0.0.1"},
      {"wrong source only", DnsFault::kWrongSource, false, "DNS 查询超时 (300ms)"},
      {"cut to 11 bytes", DnsFault::kShortAnswer, false, "DNS 响应过短 (11B)"},
      {"no answer record", DnsFault::kNoAnswer, false, "DNS 响应无应答记录"},
      {"CNAME before the A record", DnsFault::kCnameFirst, false, "127.0.0.1"},
      {"CNAME only", DnsFault::kCnameOnly, false, "DNS 响应中无 A 记录"},
      {"silence", DnsFault::kSilence, false, "DNS 查询超时 (300ms)"},
  };
  auto dns = dns_server();
  run_multi([&]() -> asio::awaitable<void> {
    for (const Case& c : cases) {
      dns->set_fault(c.fault, c.follow_up);
      auto r = co_await lookup(*dns, kApiHost);
      // One expected column serves both outcomes: the address as text on success, the error text
      // on failure.
      EXPECT_EQ(r ? r->to_string() : r.error().text(), c.expected) << c.what;
    }
  }());
}

TEST(DnsLookup, ErrorCodeAndBadNamesFailWithTheirTexts) {
  auto dns = dns_server();
  run_multi([&]() -> asio::awaitable<void> {
    auto unknown = co_await lookup(*dns, "nowhere.vorn.test");
    CO_ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().text(), "DNS 响应错误: NXDOMAIN");

    // The query count is taken before the bad names, because the NXDOMAIN lookup above did reach
    // the server.
    const size_t asked = dns->queries().size();
    // The first name has a 64-byte label, one over the 63-byte limit. The second name is 254
    // bytes, just over the 253-byte limit. The third has an empty label between its dots.
    for (const std::string& bad : {std::string(64, 'a') + ".vorn.test",
                                   std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                                       std::string(62, 'd'),  // 254 bytes
                                   std::string("two..dots")}) {
      auto r = co_await lookup(*dns, bad);
      CO_ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), "无效的域名: " + bad);
    }
    EXPECT_EQ(dns->queries().size(), asked) << "a name that cannot be asked is never sent";
  }());
}

TEST(DnsLookup, QueryIdsDiffer) {
  auto dns = dns_server();
  run_multi([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 8; ++i) (void)co_await lookup(*dns, kApiHost);
  }());
  std::set<std::uint16_t> ids;
  for (const auto& q : dns->queries()) ids.insert(q.id);
  // Eight lookups must produce at least six distinct ids, which tolerates a few repeats rather
  // than requiring every id to differ.
  EXPECT_GE(ids.size(), 6u);
}

}  // namespace
}  // namespace vorn::api
