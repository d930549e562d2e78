#include "vorn/tunnel_provider/pre_tunnel_resolver.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "brimlet/dns_client.h"
#include "brimlet/resolver.h"
#include "support/provider_harness.h"
#include "vorn/async/testing/run.h"
#include "vorn/file_io.h"
#include "vorn/peers/dns_server.h"

namespace vorn::tunnel_provider {
namespace {

using namespace std::chrono_literals;
using asio::ip::make_address;

TEST(NameServers, OfAResolvConf) {
  struct Case {
    const char* text;
    std::vector<std::string> servers;
  };
  const Case cases[] = {
      {"nameserver 10.0.0.53\n", {"10.0.0.53"}},
      {"# ours\nsearch lan\nnameserver 10.0.0.1\nnameserver  fd00::1\noptions edns0\n", {"10.0.0.1", "fd00::1"}},
      {"nameserver a.b.c.d\nnameserver 1.1.1.1", {"1.1.1.1"}},
      {"nameserver 1.1.1.1\nnameserver 1.1.1.2\nnameserver 1.1.1.3\nnameserver 1.1.1.4\n",
       {"1.1.1.1", "1.1.1.2", "1.1.1.3"}},
      {"domain x\n", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const auto& ip : name_servers_of(c.text)) got.push_back(ip.to_string());
    EXPECT_EQ(got, c.servers) << c.text;
  }
}

TEST(NameServers, ResolvedsStubGivesWayToItsUpstreamList) {
  testing::ScratchDir dir;
  const auto conf = dir.path() / "resolv.conf";
  const auto upstream = dir.path() / "upstream.conf";
  ASSERT_TRUE(write_file_atomic(conf, "nameserver 127.0.0.53\noptions edns0 trust-ad\n", 0644));
  EXPECT_EQ(name_servers_in_force(conf, upstream), std::vector{make_address("127.0.0.53")});
  ASSERT_TRUE(write_file_atomic(upstream, "nameserver 192.168.1.1\n", 0644));
  EXPECT_EQ(name_servers_in_force(conf, upstream), std::vector{make_address("192.168.1.1")});
  ASSERT_TRUE(write_file_atomic(conf, "nameserver 10.1.1.1\n", 0644));
  EXPECT_EQ(name_servers_in_force(conf, upstream), std::vector{make_address("10.1.1.1")});
}

class PreTunnelLookups : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "marking sockets needs CAP_NET_ADMIN";
    ASSERT_TRUE(first_.start());
  }
  PreTunnelResolver resolver(std::vector<const peers::DnsServer*> servers, std::uint16_t port) {
    PreTunnelResolverSettings s;
    for (const auto* server : servers) s.servers.push_back(make_address(server->address()));
    s.port = port;
    s.timeout = 2s;  // an answer that comes must come in time on a loaded machine; silent servers wait it out
    s.attempts = 2;
    s.mark = 0x766e;
    return PreTunnelResolver(s);
  }

  peers::DnsServer first_{peers::DnsOptions{.address = "127.0.0.21", .port = 0, .ttl = 60,
                                            .records = {{"direct.test", {"10.9.9.9", "10.9.9.8"}}}}};
};

TEST_F(PreTunnelLookups, AnswersComeFromTheFirstServerThatAnswers) {
  peers::DnsServer a{{.address = "127.0.0.23", .port = 0, .ttl = 60, .records = {{"x.test", {"10.1.1.1"}}}}};
  ASSERT_TRUE(a.start());
  // Both on one port number, as resolvers all answer on 53.
  peers::DnsServer b{{.address = "127.0.0.24", .port = a.port(), .ttl = 60, .records = {{"x.test", {"10.2.2.2"}}}}};
  ASSERT_TRUE(b.start());
  auto r = resolver({&a, &b}, a.port());
  EXPECT_EQ(r("x.test").value(), std::vector{make_address("10.1.1.1")});

  a.set_fault(peers::DnsFault::kSilence);
  auto second = r("x.test");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, std::vector{make_address("10.2.2.2")});

  a.set_fault(peers::DnsFault::kWrongId, true);  // the stray datagram is skipped
  EXPECT_EQ(r("x.test").value(), std::vector{make_address("10.1.1.1")});

  a.set_fault(peers::DnsFault::kNone);
  auto missing = r("missing.test");  // a definite "no such name" is not asked of the next server
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "NXDOMAIN");
  EXPECT_TRUE(b.queries().size() == 1u) << b.queries().size();

  b.set_fault(peers::DnsFault::kSilence);
  a.set_fault(peers::DnsFault::kSilence);
  auto silent = r("x.test");
  ASSERT_FALSE(silent);
  EXPECT_NE(silent.error().find("timed out"), std::string::npos) << silent.error();
  EXPECT_EQ(PreTunnelResolver({}).operator()("x.test").error(), "no name servers");
}

// The engine's direct lookups go to the installed resolver.
TEST_F(PreTunnelLookups, TheEnginesDirectLookupsUseTheInstalledResolver) {
  brimlet::set_system_resolver(resolver({&first_}, first_.port()));
  auto ips = async::testing::run([]() -> asio::awaitable<brimlet::IoResult<std::vector<asio::ip::address>>> {
    auto dns = std::make_shared<brimlet::DnsClient>(brimlet::DnsClient::Settings{});
    co_return co_await dns->direct_lookup("direct.test");
  }());
  brimlet::set_system_resolver({});
  ASSERT_TRUE(ips) << ips.error().to_string();
  EXPECT_EQ(*ips, (std::vector{make_address("10.9.9.9"), make_address("10.9.9.8")}));
  ASSERT_EQ(first_.queries().size(), 1u);
  EXPECT_EQ(first_.queries()[0].name, "direct.test");
  EXPECT_EQ(first_.queries()[0].type, 1);
}

}  // namespace
}  // namespace vorn::tunnel_provider
