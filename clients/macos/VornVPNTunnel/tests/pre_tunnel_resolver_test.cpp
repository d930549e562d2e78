#include "vorn/tunnel_provider/pre_tunnel_resolver.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "brimlet/dns_client.h"
#include "brimlet/resolver.h"
#include "support/provider_harness.h"
#include "vorn/async/testing/run.h"
#include "vorn/file_io.h"
#include "vorn/network_extension/network_settings_applier.h"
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
    // Printing c.text shows which case failed.
    EXPECT_EQ(got, c.servers) << c.text;
  }
}

std::vector<asio::ip::address> servers_in_force(const std::filesystem::path& conf,
                                                const std::filesystem::path& upstream) {
  auto servers = name_servers_in_force(conf, upstream);
  // A failure is reported with its reason and turns into an empty list, so the caller's EXPECT_EQ
  // still runs and shows the difference.
  EXPECT_TRUE(servers) << servers.error();
  return servers ? *servers : std::vector<asio::ip::address>{};
}

TEST(NameServers, ResolvedsStubGivesWayToItsUpstreamList) {
  testing::ScratchDir dir;
  const auto conf = dir.path() / "resolv.conf";
  const auto upstream = dir.path() / "upstream.conf";
  // Neither file exists yet, and that is no error: the result is simply an empty list.
  EXPECT_EQ(servers_in_force(conf, upstream), std::vector<asio::ip::address>{});
  ASSERT_TRUE(write_file_atomic(conf, "nameserver 127.0.0.53\noptions edns0 trust-ad\n", 0644));
  // With only the stub address and no upstream file, the stub itself is what is returned.
  EXPECT_EQ(servers_in_force(conf, upstream), std::vector{make_address("127.0.0.53")});
  ASSERT_TRUE(write_file_atomic(upstream, "nameserver 192.168.1.1\n", 0644));
  // Once the upstream file exists, its servers replace the stub.
  EXPECT_EQ(servers_in_force(conf, upstream), std::vector{make_address("192.168.1.1")});
  ASSERT_TRUE(write_file_atomic(conf, "nameserver 10.1.1.1\n", 0644));
  // A resolv.conf that names a real server is used as it is, and the upstream file is ignored.
  EXPECT_EQ(servers_in_force(conf, upstream), std::vector{make_address("10.1.1.1")});
}

// The files are read as regular files of a few lines: a link is followed to a regular file
// alone, and anything else (an endless device, a FIFO nobody writes, a directory, a file of
// megabytes) fails at once with the reason instead of growing or holding up the start.
TEST(NameServers, OnlyARegularFileWithinTheBoundIsRead) {
  testing::ScratchDir dir;
  const auto stub = dir.path() / "stub-resolv.conf";
  const auto fifo = dir.path() / "fifo";
  const auto upstream = dir.path() / "upstream.conf";
  ASSERT_TRUE(write_file_atomic(stub, "nameserver 10.2.2.2\n", 0644));
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    std::string reason;  // after the path; empty: read
  } cases[] = {
      {"a link to a regular file", [&](const auto& p) { std::filesystem::create_symlink(stub, p); }, ""},
      {"a link to /dev/zero", [](const auto& p) { std::filesystem::create_symlink("/dev/zero", p); },
       " is a character device, not a regular file"},
      {"a FIFO", [&](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, " is a FIFO, not a regular file"},
      {"a link to a FIFO", [&](const auto& p) { std::filesystem::create_symlink(fifo, p); },
       " is a FIFO, not a regular file"},
      {"a directory", [](const auto& p) { std::filesystem::create_directory(p); }, " is a directory, not a regular file"},
      {"a file over the bound",
       [](const auto& p) {
         // The padding alone is kResolvConfMaxSize bytes, so the file is over the bound even
         // though a valid nameserver line follows the padding.
         ASSERT_TRUE(write_file_atomic(p, std::string(ne::kResolvConfMaxSize, '#') + "\nnameserver 10.3.3.3\n", 0644));
       },
       " is larger than 65536 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // As /etc/resolv.conf, and as resolved's upstream list behind its stub.
    for (bool as_upstream : {false, true}) {
      const auto conf = dir.path() / "resolv.conf";
      // Both paths are cleared each round so that a link, FIFO or directory from the previous case
      // cannot survive; remove_all also removes the directory case.
      std::filesystem::remove_all(conf);
      std::filesystem::remove_all(upstream);
      const auto made = as_upstream ? upstream : conf;
      if (as_upstream) {
        // In the upstream round, resolv.conf names only the stub, so the reader must go on to the
        // path under test.
        ASSERT_TRUE(write_file_atomic(conf, "nameserver 127.0.0.53\n", 0644));
      }
      c.make(made);
      auto servers = name_servers_in_force(conf, upstream);
      if (c.reason.empty()) {
        ASSERT_TRUE(servers) << servers.error();
        EXPECT_EQ(*servers, std::vector{make_address("10.2.2.2")});
      } else {
        ASSERT_FALSE(servers);
        // The error begins with the path that was refused, which is the upstream file in the
        // second round, so the reason says which file failed.
        EXPECT_EQ(servers.error(), made.string() + c.reason);
      }
    }
  }
}

class PreTunnelLookups : public ::testing::Test {
 protected:
  void SetUp() override {
    // The resolver marks its sockets, which needs root, so without it the fixture's tests are
    // skipped rather than failed.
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

  // Port 0 lets the server pick a free port, which port() reads back; direct.test has two
  // addresses so that the order of the answer can be checked.
  peers::DnsServer first_{peers::DnsOptions{.address = "127.0.0.21", .port = 0, .ttl = 60,
                                            .records = {{"direct.test", {"10.9.9.9", "10.9.9.8"}}}}};
};

TEST_F(PreTunnelLookups, AnswersComeFromTheFirstServerThatAnswers) {
  peers::DnsServer a{{.address = "127.0.0.23", .port = 0, .ttl = 60, .records = {{"x.test", {"10.1.1.1"}}}}};
  ASSERT_TRUE(a.start());
  // Both on one port number, as resolvers all answer on 53.
  peers::DnsServer b{{.address = "127.0.0.24", .port = a.port(), .ttl = 60, .records = {{"x.test", {"10.2.2.2"}}}}};
  ASSERT_TRUE(b.start());
  // Both servers listen on a's port, so the single port setting reaches both addresses.
  auto r = resolver({&a, &b}, a.port());
  // While a answers, b's different address never shows up, so the first server that answers wins.
  EXPECT_EQ(r("x.test").value(), std::vector{make_address("10.1.1.1")});

  a.set_fault(peers::DnsFault::kSilence);
  auto second = r("x.test");
  ASSERT_TRUE(second) << second.error();
  // With a silent, the lookup waits out the timeout on a and then takes b's answer.
  EXPECT_EQ(*second, std::vector{make_address("10.2.2.2")});

  a.set_fault(peers::DnsFault::kWrongId, true);  // the stray datagram is skipped
  // The real answer from a is still taken after the stray one, so a wrong id does not send the
  // query on to b.
  EXPECT_EQ(r("x.test").value(), std::vector{make_address("10.1.1.1")});

  a.set_fault(peers::DnsFault::kNone);
  auto missing = r("missing.test");  // a definite "no such name" is not asked of the next server
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "NXDOMAIN");
  // b holds only the query from the silent case above, so the NXDOMAIN from a ended the lookup
  // without b being asked.
  EXPECT_TRUE(b.queries().size() == 1u) << b.queries().size();

  b.set_fault(peers::DnsFault::kSilence);
  a.set_fault(peers::DnsFault::kSilence);
  auto silent = r("x.test");
  ASSERT_FALSE(silent);
  // With both servers silent, the error names the timeout rather than a server's answer.
  EXPECT_NE(silent.error().find("timed out"), std::string::npos) << silent.error();
  // A resolver with no servers fails at once with that text, without sending anything.
  EXPECT_EQ(PreTunnelResolver({}).operator()("x.test").error(), "no name servers");
}

// The engine's direct lookups go to the installed resolver.
TEST_F(PreTunnelLookups, TheEnginesDirectLookupsUseTheInstalledResolver) {
  // The resolver is installed for the engine's lookups here and removed again before any
  // assertion, so a failed check cannot leave it in place for later tests.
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
  // Exactly one query reached the server, and it asked for type 1, the DNS A record.
  EXPECT_EQ(first_.queries()[0].type, 1);
}

}  // namespace
}  // namespace vorn::tunnel_provider
