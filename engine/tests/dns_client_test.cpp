/*
 * Exercises DnsClient end to end. Lookups go out through a LoopbackDispatcher, which records each
 * session and hands back a plain loopback UDP association, to DnsServer instances in the same
 * process whose records and faults the tests set. Settings come from settings_for, whose system
 * resolver always fails, so no test leans on the machine's resolver. Fixture ties one client to
 * one dispatcher. The cases cover IP literals, caching and TTL, racing servers, each server
 * fault's error text, stray replies, dispatcher failures, name limits, direct lookups and the
 * cache's ordering and eviction.
 */
#include "brimlet/dns_client.h"

#include <gtest/gtest.h>

#include <asio/this_coro.hpp>
#include <chrono>
#include <thread>

#include "brimlet/proxy/datagram.h"
#include "support/coro.h"
#include "vorn/peers/dns_server.h"

namespace brimlet {
namespace {

using namespace std::chrono_literals;
using Ips = std::vector<asio::ip::address>;
using vorn::peers::DnsFault;
using vorn::peers::DnsOptions;
using vorn::peers::DnsServer;

asio::ip::address ip(const char* text) { return asio::ip::make_address(text); }

// The dispatcher's datagram path as the DNS client sees it: every session gets a plain UDP
// association on loopback, and is remembered.
class LoopbackDispatcher final : public DatagramDispatcher {
 public:
  asio::awaitable<IoResult<DispatchedDatagram>> dispatch_datagram(Session session) override {
    // The session is recorded even when the dispatch then fails, so tests can inspect attempts
    // either way.
    sessions.push_back(session);
    // A fixed error text, expected verbatim by the refusing-dispatcher case.
    if (fail) co_return vorn::err(IoError::other("没有可用的处理程序"));
    auto ex = co_await asio::this_coro::executor;
    // Tag "Direct" and a fresh loopback socket for each session; the third field is left empty.
    co_return DispatchedDatagram{"Direct",
                                 std::make_unique<StdOutboundDatagram>(testing::loopback_udp(ex)),
                                 ""};
  }
  std::vector<Session> sessions;
  bool fail = false;
};

std::unique_ptr<DnsServer> start_server(DnsOptions options) {
  auto server = std::make_unique<DnsServer>(std::move(options));
  auto started = server->start();
  // A server that fails to start is a recorded test failure, but it is still returned.
  EXPECT_TRUE(started) << started.error();
  return server;
}

SocketAddr addr_of(const DnsServer& server) {
  return SocketAddr(ip(server.address().c_str()), server.port());
}

DnsClient::Settings settings_for(std::vector<SocketAddr> servers) {
  DnsClient::Settings s;
  s.servers = std::move(servers);
  s.timeout = 5s;
  s.max_retries = 4;
  // Any fallback to the system resolver shows up as an error naming the host.
  s.system_resolver = [](const std::string& host)
      -> vorn::Result<Ips, std::string> { return vorn::err("no system resolver in tests: " + host); };
  return s;
}

struct Fixture {
  explicit Fixture(DnsClient::Settings s) : client(std::make_shared<DnsClient>(std::move(s))) {
    // The fixture's shared_ptr is what keeps the dispatcher alive; the "dispatcher is deallocated"
    // case shows the client alone does not.
    client->set_dispatcher(dispatcher);
  }
  std::shared_ptr<LoopbackDispatcher> dispatcher = std::make_shared<LoopbackDispatcher>();
  std::shared_ptr<DnsClient> client;
};

// client and host are taken by value, so they live in the coroutine frame until the lookup ends.
asio::awaitable<IoResult<Ips>> lookup(std::shared_ptr<DnsClient> client, std::string host) {
  co_return co_await client->lookup(std::move(host));
}

asio::awaitable<IoResult<Ips>> direct_lookup(std::shared_ptr<DnsClient> client, std::string host) {
  co_return co_await client->direct_lookup(std::move(host));
}

IoResult<Ips> run_lookup(const std::shared_ptr<DnsClient>& client, const std::string& host) {
  return testing::run(lookup(client, host));
}

// Returning "no error" on success makes a text comparison fail visibly instead of calling error()
// on a value.
std::string error_of(const IoResult<Ips>& r) { return r ? "no error" : r.error().message(); }

TEST(DnsClient, IpLiteralNeedsNoQueryAndNoCacheEntry) {
  Fixture f(settings_for({}));
  auto r = run_lookup(f.client, "192.168.1.1");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Ips{ip("192.168.1.1")});
  EXPECT_TRUE(f.dispatcher->sessions.empty());
  // A literal comes back with no dispatch and no cache entry; a missing entry reads "empty
  // result".
  EXPECT_EQ(f.client->get_cached("192.168.1.1").error().message(), "empty result");
}

TEST(DnsClient, QueriesThroughTheDispatcherAndCachesTheAnswer) {
  auto server = start_server({.records = {{"example.org", {"127.0.0.5", "127.0.0.6"}}}});
  Fixture f(settings_for({addr_of(*server)}));
  auto r = run_lookup(f.client, "example.org");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (Ips{ip("127.0.0.5"), ip("127.0.0.6")}));

  ASSERT_EQ(f.dispatcher->sessions.size(), 1u);
  const Session& s = f.dispatcher->sessions[0];
  EXPECT_EQ(s.network, Network::kUdp);
  EXPECT_EQ(s.destination, SocksAddr(addr_of(*server)));
  // The query goes over UDP straight to the server's address, tagged "internal"; type 1 is an A
  // query.
  EXPECT_EQ(s.inbound_tag, "internal");
  EXPECT_EQ(server->queries().at(0).type, 1);

  // Answered from the cache now.
  auto again = run_lookup(f.client, "example.org");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *r);
  // The second lookup reached no server.
  EXPECT_EQ(server->queries().size(), 1u);
}

TEST(DnsClient, ZeroTtlAnswerIsExpiredAtOnceAndQueriedAgain) {
  auto server = start_server({.ttl = 0, .records = {{"short.test", {"127.0.0.7"}}}});
  Fixture f(settings_for({addr_of(*server)}));
  ASSERT_TRUE(run_lookup(f.client, "short.test"));
  // A TTL of 0 stores an entry that is already expired, so the next lookup asks again and picks up
  // the changed record.
  EXPECT_EQ(f.client->get_cached("short.test").error().message(), "entry expired");
  server->set_record("short.test", {"127.0.0.8"});
  auto r = run_lookup(f.client, "short.test");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Ips{ip("127.0.0.8")});
  EXPECT_EQ(server->queries().size(), 2u);
}

TEST(DnsClient, FirstAnswerWinsTheRace) {
  auto silent = start_server({.records = {{"race.test", {"127.0.0.1"}}}});
  silent->set_fault(DnsFault::kSilence);
  auto answering = start_server({.records = {{"race.test", {"127.0.0.2"}}}});
  auto s = settings_for({addr_of(*silent), addr_of(*answering)});
  s.timeout = 60s;  // waiting for the silent server would take minutes
  Fixture f(std::move(s));
  const auto started = std::chrono::steady_clock::now();
  auto r = run_lookup(f.client, "race.test");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, Ips{ip("127.0.0.2")});
  // Finishing in under 30 s against a 60 s timeout shows the servers are asked together and the
  // first answer is taken without waiting out the silent one.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

TEST(DnsClient, ServerFailuresEndTheirTaskWithTheirText) {
  struct Case {
    DnsFault fault;
    std::string name;
    std::string error;
    std::size_t queries;
  } cases[] = {
      {DnsFault::kNone, "missing.test",
       "all dns servers failed, last error: response error NXDOMAIN", 1},
      {DnsFault::kCnameOnly, "alias.test", "all dns servers failed, last error: no records", 1},
      {DnsFault::kNoAnswer, "alias.test", "all dns servers failed, last error: no records", 1},
      {DnsFault::kShortAnswer, "alias.test",
       "all dns servers failed, last error: parse message failed: ", 1},
      {DnsFault::kSilence, "alias.test",
       "all dns servers failed, last error: recv timeout: deadline has elapsed", 2},
  };
  // NXDOMAIN comes for a name the server lacks. A CNAME-only or empty answer reads "no records",
  // and a cut answer is compared only by its prefix. Only silence is retried: it uses both
  // attempts allowed by max_retries = 2, so two queries reach the server.
  for (const auto& c : cases) {
    auto server = start_server({.records = {{"alias.test", {"127.0.0.3"}}}});
    server->set_fault(c.fault);
    auto s = settings_for({addr_of(*server)});
    // Only the silent server is waited out; an answer that does come beats a timeout of
    // seconds however loaded the machine, and is never retried.
    s.timeout = c.fault == DnsFault::kSilence ? 300ms : 10s;
    s.max_retries = 2;
    Fixture f(std::move(s));
    auto r = run_lookup(f.client, c.name);
    EXPECT_EQ(error_of(r).substr(0, c.error.size()), c.error);
    // A query the client gave up on may still be on its way to the server's thread.
    EXPECT_TRUE(server->wait_for_queries(c.queries, 10s)) << "waited for the server to see the queries: " << c.error;
    EXPECT_EQ(server->queries().size(), c.queries) << c.error;
  }
}

TEST(DnsClient, SkipsRepliesWithAnotherIdOrSender) {
  for (DnsFault fault : {DnsFault::kWrongId, DnsFault::kWrongSource}) {
    auto server = start_server({.records = {{"skip.test", {"127.0.0.4"}}}});
    // With follow_up set, the server also sends the proper reply. The lookup succeeds on a single
    // query, so the stray reply is skipped instead of failing or retrying the lookup.
    server->set_fault(fault, /*follow_up=*/true);
    Fixture f(settings_for({addr_of(*server)}));
    auto r = run_lookup(f.client, "skip.test");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, Ips{ip("127.0.0.4")});
    EXPECT_EQ(server->queries().size(), 1u);
  }
}

TEST(DnsClient, FailsWithoutAUsableDispatcher) {
  // Each case fails at the dispatcher or before it, so nothing is sent to port 9.
  auto s = settings_for({SocketAddr(ip("127.0.0.1"), 9)});
  // No dispatcher was ever set.
  auto no_dispatcher = std::make_shared<DnsClient>(s);
  EXPECT_EQ(error_of(run_lookup(no_dispatcher, "a.test")),
            "all dns servers failed, last error: could not find a dispatcher");

  auto gone = std::make_shared<DnsClient>(s);
  gone->set_dispatcher(std::make_shared<LoopbackDispatcher>());  // dropped at once
  EXPECT_EQ(error_of(run_lookup(gone, "a.test")),
            "all dns servers failed, last error: dispatcher is deallocated");

  Fixture refusing(s);
  refusing.dispatcher->fail = true;
  EXPECT_EQ(error_of(run_lookup(refusing.client, "a.test")),
            "all dns servers failed, last error: 没有可用的处理程序");

  auto none = s;
  // Zero retries means no attempt at all, and that case has its own message.
  none.max_retries = 0;
  Fixture no_attempts(none);
  EXPECT_EQ(error_of(run_lookup(no_attempts.client, "a.test")),
            "all dns servers failed, last error: all lookup attempts failed");
}

TEST(DnsClient, QueryNamesKeepToLabelAndNameLimits) {
  const std::string label63(63, 'a');
  // 63 × 3 + 61 characters plus three dots make exactly 253 bytes.
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  struct Case {
    std::string name;
    std::string error;  // empty: accepted
  } cases[] = {
      {label63 + ".test.", ""},
      {name253 + ".", ""},
      {".", ""},
      {std::string(64, 'a') + ".test.", "label longer than 63 bytes"},
      {name253 + "c.", "name longer than 253 bytes"},
      {"a..test.", "empty label"},
      {"example.com..", "empty label"},
      {"bad name.test.", "invalid character in label"},
      {"\xe4\xbe\x8b.test.", "invalid character in label"},
  };
  // Names are given with their trailing dot, and the root "." alone is valid. One byte more on the
  // 253-byte name or the 63-byte label is refused, as are empty labels, a space and non-ASCII
  // bytes. The error quotes the name as given.
  for (const auto& c : cases) {
    auto q = DnsClient::new_query(c.name, QueryType::kA);
    if (c.error.empty()) {
      EXPECT_TRUE(q) << c.name;
    } else {
      ASSERT_FALSE(q) << c.name;
      EXPECT_EQ(q.error().message(), "invalid domain name [" + c.name + "]: " + c.error);
    }
  }
  // Ids are drawn at random.
  std::set<std::uint16_t> ids;
  for (int i = 0; i < 16; ++i) {
    auto q = DnsClient::new_query("a.test.", QueryType::kA);
    ASSERT_TRUE(q);
    // The id is the first two bytes of the query, big-endian, as in the DNS header.
    EXPECT_EQ(((q->bytes[0] << 8) | q->bytes[1]), q->id);
    ids.insert(q->id);
  }
  // More than one distinct id in 16 draws.
  EXPECT_GT(ids.size(), 1u);

  Fixture f(settings_for({}));
  // lookup appends the root dot before checking, as the quoted name shows, and the check fails
  // with no servers configured at all.
  EXPECT_EQ(error_of(run_lookup(f.client, std::string(64, 'x') + ".test")),
            "invalid domain name [" + std::string(64, 'x') + ".test.]: label longer than 63 bytes");
}

TEST(DnsClient, DirectLookupKeepsIpv4AnswersOnTheBlockingPool) {
  auto s = settings_for({});
  const auto engine_thread = std::this_thread::get_id();
  auto resolver_thread = std::make_shared<std::thread::id>();
  s.system_resolver = [resolver_thread](const std::string& host) -> vorn::Result<Ips, std::string> {
    *resolver_thread = std::this_thread::get_id();
    if (host == "mixed.test") return Ips{ip("2001:db8::1"), ip("127.0.0.1"), ip("127.0.0.2")};
    if (host == "v6.test") return Ips{ip("2001:db8::1")};
    return vorn::err(std::string("Name or service not known"));
  };
  auto client = std::make_shared<DnsClient>(s);

  auto mixed = testing::run(direct_lookup(client, "mixed.test"));
  ASSERT_TRUE(mixed);
  // The IPv6 answer is dropped, the IPv4 order is kept and the result is cached.
  EXPECT_EQ(*mixed, (Ips{ip("127.0.0.1"), ip("127.0.0.2")}));
  EXPECT_NE(*resolver_thread, engine_thread);
  EXPECT_EQ(*client->get_cached("mixed.test"), *mixed);

  EXPECT_EQ(error_of(testing::run(direct_lookup(client, "v6.test"))),
            "direct dns could not resolve v6.test to any address");
  EXPECT_EQ(error_of(testing::run(direct_lookup(client, "nx.test"))),
            "direct dns resolve nx.test failed: Name or service not known");
  // The resolver would fail for this text, so success shows the literal is returned without it.
  auto literal = testing::run(direct_lookup(client, "10.1.2.3"));
  ASSERT_TRUE(literal);
  EXPECT_EQ(*literal, Ips{ip("10.1.2.3")});
}

TEST(DnsClient, CachesByFirstAddressFamilyAndPromotesTheConnectedAddress) {
  auto s = settings_for({});
  s.cache_size = 2;
  auto client = std::make_shared<DnsClient>(s);
  const auto later = std::chrono::steady_clock::now() + 1h;
  const Ips abcd = {ip("10.0.0.1"), ip("10.0.0.2"), ip("10.0.0.3"), ip("10.0.0.4")};

  client->cache_insert("host.test", {abcd, later});
  // Promotion rotates the list so the connected address leads and the rest keep their cyclic
  // order: a b c d with c connected becomes c d a b.
  client->promote_connected_address("host.test", ip("10.0.0.3"));
  EXPECT_EQ(*client->get_cached("host.test"),
            (Ips{ip("10.0.0.3"), ip("10.0.0.4"), ip("10.0.0.1"), ip("10.0.0.2")}));
  client->promote_connected_address("host.test", ip("10.0.0.9"));  // not in the list
  client->promote_connected_address("other.test", ip("10.0.0.1"));  // no entry
  // Neither call changed the entry.
  EXPECT_EQ(client->get_cached("host.test")->front(), ip("10.0.0.3"));

  client->cache_insert("v6.test", {{ip("2001:db8::1"), ip("10.0.0.1")}, later});
  // An entry whose first address is IPv6 reads back as "empty result", as does one with no
  // addresses.
  EXPECT_EQ(client->get_cached("v6.test").error().message(), "empty result");
  client->cache_insert("empty.test", {{}, later});
  EXPECT_EQ(client->get_cached("empty.test").error().message(), "empty result");

  // Two entries fit: the least recently used one goes.
  client->cache_insert("second.test", {{ip("10.0.0.5")}, later});
  // Reading host.test marks it as recently used, so the third insert evicts second.test instead.
  ASSERT_TRUE(client->get_cached("host.test"));
  client->cache_insert("third.test", {{ip("10.0.0.6")}, later});
  EXPECT_TRUE(client->get_cached("host.test"));
  EXPECT_FALSE(client->get_cached("second.test"));
}

}  // namespace
}  // namespace brimlet
