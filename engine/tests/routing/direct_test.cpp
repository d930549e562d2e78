/*
 * Tests the pieces of the direct outbound: ordering of resolved addresses, the choice of local
 * bind for new sockets, the process-wide socket protector hook, TCP dialing in batches under a
 * timeout, and DirectOutbound's stream and datagram handling. The dial tests run inside coroutines
 * through testing::run. Each dial is paired with a concurrent accept using the && awaitable
 * operator, so both finish before the assertions run. Names resolve through cached_resolver, whose
 * system resolver always fails, so only cached names resolve.
 */
#include "brimlet/proxy/direct.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <set>

#include "brimlet/dns_client.h"
#include "brimlet/proxy/direct_socket.h"
#include "routing/log_capture.h"
#include "routing/loopback.h"
#include "support/coro.h"

namespace brimlet {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using option::OutboundBind;
using testing::LogCapture;
using testing::tcp;
using vorn::log::Level;

asio::ip::address ip(const char* text) { return asio::ip::make_address(text); }
OutboundBind bind_address(const char* text) { return {OutboundBind::Address{ip(text)}}; }
OutboundBind bind_interface(const char* name) { return {OutboundBind::Interface{name}}; }

// A resolver whose answers come from its cache alone; the system resolver knows no name.
std::shared_ptr<DnsClient> cached_resolver(
    std::initializer_list<std::pair<std::string, std::vector<asio::ip::address>>> table) {
  // The system resolver always fails with a fixed message, so only the names inserted below
  // resolve; that message reappears at the end of the unresolved error chain.
  DnsClient::Settings settings;
  settings.system_resolver = [](const std::string&) {
    return vorn::Result<std::vector<asio::ip::address>, std::string>(
        vorn::err(std::string("Name or service not known")));
  };
  auto dns = std::make_shared<DnsClient>(settings);
  for (const auto& [host, ips] : table) {
    // Entries live an hour, well past any test, so they never expire mid-run.
    dns->cache_insert(host, CacheEntry{ips, std::chrono::steady_clock::now() + 1h});
  }
  return dns;
}

// --- dial order --------------------------------------------------------------------------

TEST(DialOrder, OrderedKeepsRandomShufflesPartialRandomKeepsTheFirst) {
  std::vector<asio::ip::address> ips;
  for (int i = 1; i <= 6; ++i) ips.push_back(asio::ip::address_v4(static_cast<unsigned>(i)));
  // Comparing as multisets checks that reordering neither drops nor repeats an address.
  const std::multiset<asio::ip::address> all(ips.begin(), ips.end());
  // A fixed seed makes the shuffles, and so this test, repeatable.
  std::mt19937_64 rng(42);

  EXPECT_EQ(order_addresses(ips, option::DialOrder::kOrdered, rng), ips);

  std::set<std::vector<asio::ip::address>> seen_random, seen_partial;
  // Across 50 rounds every shuffle keeps the same addresses, and kPartialRandom always leaves the
  // first address in front.
  for (int round = 0; round < 50; ++round) {
    auto random = order_addresses(ips, option::DialOrder::kRandom, rng);
    EXPECT_EQ(std::multiset<asio::ip::address>(random.begin(), random.end()), all);
    seen_random.insert(random);
    auto partial = order_addresses(ips, option::DialOrder::kPartialRandom, rng);
    EXPECT_EQ(partial.front(), ips.front());
    EXPECT_EQ(std::multiset<asio::ip::address>(partial.begin(), partial.end()), all);
    seen_partial.insert(partial);
  }
  // At least two distinct orders must appear for each mode, which shows that the order really
  // changes.
  EXPECT_GT(seen_random.size(), 1u);
  EXPECT_GT(seen_partial.size(), 1u);
  EXPECT_TRUE(order_addresses({}, option::DialOrder::kRandom, rng).empty());
}

// --- binding -----------------------------------------------------------------------------

SocketAddr local_of(const asio::ip::udp::socket& s) { return SocketAddr(s.local_endpoint()); }

TEST(SocketBinding, LoopbackDestinationsBindToLoopbackWithoutTheBindList) {
  LogCapture log;
  asio::io_context io;
  // A list that could not bind anything: it must not be consulted.
  const std::vector<OutboundBind> binds = {bind_interface("no-such-if0")};
  struct Case {
    const char* destination;
    const char* local;
    const char* line;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", "socket bind loopback v4"},
      {"127.9.8.7", "127.0.0.1", "socket bind loopback v4"},
      {"::1", "::1", "socket bind loopback v6"},
  };
  for (const auto& c : cases) {
    log.clear();
    auto s = new_udp_socket(io.get_executor(), SocketAddr(ip(c.destination), 8080), binds);
    ASSERT_TRUE(s) << c.destination << ": " << s.error().message();
    EXPECT_EQ(local_of(*s).ip, ip(c.local));
    EXPECT_EQ(log.texts(Level::kDebug), std::vector<std::string>{c.line});
  }
}

TEST(SocketBinding, WalksTheBindListInOrder) {
  asio::io_context io;
  const std::string no_bind = "could not bind to any address or interface";
  struct Case {
    const char* name;
    const char* destination;
    std::vector<OutboundBind> binds;
    const char* local;       // nullptr: fails
    std::string error;       // when failing
  } cases[] = {
      {"unassigned address then a good one", "192.0.2.1",
       {bind_address("192.0.2.55"), bind_address("127.0.0.1")}, "127.0.0.1", ""},
      {"other family skipped", "192.0.2.1", {bind_address("::"), bind_address("0.0.0.0")},
       "0.0.0.0", ""},
      {"IPv6 socket with IPv4 entries only", "2001:db8::1", {bind_address("0.0.0.0")}, nullptr,
       no_bind},
      {"empty list", "192.0.2.1", {}, nullptr, no_bind},
      {"unknown interface", "192.0.2.1", {bind_interface("no-such-if0")}, nullptr,
       "No such device"},
      {"unknown interface then an address", "192.0.2.1",
       {bind_interface("no-such-if0"), bind_address("0.0.0.0")}, "0.0.0.0", ""},
      {"last error wins", "192.0.2.1",
       {bind_interface("no-such-if0"), bind_address("192.0.2.55")}, nullptr,
       "Cannot assign requested address"},
  };
  for (const auto& c : cases) {
    auto s = new_udp_socket(io.get_executor(), SocketAddr(ip(c.destination), 53), c.binds);
    if (c.local) {
      ASSERT_TRUE(s) << c.name << ": " << s.error().message();
      EXPECT_EQ(local_of(*s).ip, ip(c.local)) << c.name;
    } else {
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error().message(), c.error) << c.name;
      // Only the generic error is checked for its kind, kInvalidInput; the OS errors are checked
      // by message text.
      if (c.error == no_bind) {
        EXPECT_EQ(s.error().kind(), IoErrorKind::kInvalidInput);
      }
    }
  }
}

TEST(SocketBinding, InterfaceEntryTiesTheSocketToTheDevice) {
  asio::io_context io;
  auto s = new_udp_socket(io.get_executor(), SocketAddr(ip("192.0.2.1"), 53),
                          {bind_interface("lo")});
  // Binding to a device can be refused for lack of privilege; the test is then skipped rather than
  // failed.
  if (!s && s.error().kind() == IoErrorKind::kPermissionDenied) {
    GTEST_SKIP() << "binding to a device needs CAP_NET_RAW here";
  }
  ASSERT_TRUE(s) << s.error().message();
  // getsockopt reads the device name back; the buffer is zeroed so that the name ends in a NUL for
  // EXPECT_STREQ.
  char name[IFNAMSIZ] = {};
  socklen_t len = sizeof name;
  ASSERT_EQ(::getsockopt(s->native_handle(), SOL_SOCKET, SO_BINDTODEVICE, name, &len), 0);
  EXPECT_STREQ(name, "lo");
}

TEST(SocketProtector, NoneByDefaultThenEveryDirectSocketPassesIt) {
  asio::io_context io;
  // With no protector installed, protect_socket succeeds without acting, even on an invalid
  // descriptor.
  EXPECT_TRUE(protect_socket(-1));  // nothing installed: nothing is done

  std::vector<int> seen;
  // The protector is process-wide; this one records each descriptor so the test can check the
  // order in which sockets were created.
  set_socket_protector([&](int fd) -> IoResult<void> {
    seen.push_back(fd);
    return {};
  });
  auto udp = new_udp_socket(io.get_executor(), SocketAddr(ip("192.0.2.1"), 53));
  auto loop = new_udp_socket(io.get_executor(), SocketAddr(ip("127.0.0.1"), 53));
  auto tcp6 = new_tcp_socket(io.get_executor(), SocketAddr(ip("::1"), 443));
  ASSERT_TRUE(udp && loop && tcp6);
  // Loopback sockets and IPv6 TCP sockets pass through the protector too, in creation order.
  EXPECT_EQ(seen, (std::vector<int>{udp->native_handle(), loop->native_handle(),
                                    tcp6->native_handle()}));

  // A protector error makes socket creation fail with the protector's own message.
  set_socket_protector([](int) -> IoResult<void> {
    return vorn::err(IoError(IoErrorKind::kPermissionDenied, "mark refused"));
  });
  auto refused = new_udp_socket(io.get_executor(), SocketAddr(ip("192.0.2.1"), 53));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "mark refused");

  // An empty function removes the protector, so creation succeeds again and later tests start
  // without one.
  set_socket_protector({});
  EXPECT_TRUE(new_udp_socket(io.get_executor(), SocketAddr(ip("192.0.2.1"), 53)));
}

// --- dialling ----------------------------------------------------------------------------

// The dial timeout guards the passing path (a dial to a live listener) by default; a test
// about it firing dials addresses that never answer and shortens it.
DirectSettings quick(std::size_t concurrency = 1, std::chrono::milliseconds timeout = 10s) {
  // Ordered dialing fixes which address goes first; the two wildcard binds give either family a
  // local address; concurrency is how many addresses one batch dials at once.
  DirectSettings s;
  s.dial_timeout = timeout;
  s.dial_concurrency = concurrency;
  s.dial_order = option::DialOrder::kOrdered;
  s.binds = {bind_address("0.0.0.0"), bind_address("::")};
  return s;
}

TEST(DirectDial, ConnectsToTheDestinationWithKeepAlive) {
  testing::run([]() -> asio::awaitable<void> {
    LogCapture log;
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex, tcp::endpoint(testing::localhost(), 0));
    const auto port = acceptor.local_endpoint().port();
    // Starts as an error so that a dial which never assigns shows up as a failure.
    IoResult<DialedStream> dialed = vorn::err(IoError::other("not run"));
    // The && operator runs the dial and the accept together and resumes once both are done.
    co_await ([&]() -> asio::awaitable<void> {
      dialed = co_await new_tcp_stream(SocksAddr(testing::localhost(), port), nullptr, quick());
    }() && [&]() -> asio::awaitable<void> {
      auto accepted = co_await acceptor.async_accept(asio::use_awaitable);
      (void)accepted;
    }());
    CO_ASSERT_TRUE(dialed);
    EXPECT_EQ(dialed->connected, testing::localhost());
    asio::socket_base::keep_alive keep_alive;
    dialed->stream->socket().get_option(keep_alive);
    EXPECT_TRUE(keep_alive.value());
    auto debug = log.texts(Level::kDebug);
    const std::string target = vorn::format("127.0.0.1:{}", port);
    EXPECT_NE(std::find(debug.begin(), debug.end(), "tcp dialing " + target), debug.end());
    // There must be exactly one connected line, holding the local endpoint, the target and the
    // elapsed time in milliseconds; rfind at position 0 is a prefix test.
    EXPECT_EQ(std::count_if(debug.begin(), debug.end(),
                            [&](const std::string& l) {
                              return l.rfind("tcp 127.0.0.1:", 0) == 0 &&
                                     l.find(" <-> " + target + " connected in ") !=
                                         std::string::npos &&
                                     l.ends_with("ms");
                            }),
              1);
  }());
}

TEST(DirectDial, FailuresNameTheLastAttempt) {
  testing::run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const std::uint16_t refused = testing::refused_port();
    // With nothing listening, the error wraps the OS refusal as the last error.
    auto r = co_await new_tcp_stream(SocksAddr(testing::localhost(), refused), nullptr, quick());
    CO_ASSERT_TRUE(!r);
    EXPECT_EQ(r.error().message(), "all attempts failed, last error: Connection refused");

    // Two addresses that never answer, on one port: one attempt after the other, each given
    // the timeout.
    testing::BlackholeListener first(ex, ip("127.0.0.1"));
    testing::BlackholeListener second(ex, ip("127.0.0.2"), first.port());
    auto dns = cached_resolver({{"holes.test", {ip("127.0.0.1"), ip("127.0.0.2")}}});
    LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    // Concurrency 1 with a 300ms timeout: the two silent addresses are waited out one after the
    // other, so at least 2 × 300 = 600ms pass and the kind is kTimedOut.
    r = co_await new_tcp_stream(SocksAddr::domain("holes.test", first.port()), dns, quick(1, 300ms));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    CO_ASSERT_TRUE(!r);
    EXPECT_EQ(r.error().message(), "all attempts failed, last error: connect timed out");
    EXPECT_EQ(r.error().kind(), IoErrorKind::kTimedOut);
    EXPECT_GE(elapsed, 600ms);
    EXPECT_EQ(log.count_containing("tcp dialing 127.0.0.1:"), 1u);
    EXPECT_EQ(log.count_containing("tcp dialing 127.0.0.2:"), 1u);

    // An uncached name fails at resolution; the error chains each layer's prefix down to the
    // system resolver's message.
    auto unresolved =
        co_await new_tcp_stream(SocksAddr::domain("nowhere.test", 80), dns, quick());
    CO_ASSERT_TRUE(!unresolved);
    EXPECT_EQ(unresolved.error().message(),
              "resolve address failed: lookup nowhere.test failed: direct dns resolve "
              "nowhere.test failed: Name or service not known");

  }());
}

TEST(DirectDial, RefusedBatchGivesWayToTheNext) {
  testing::run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // The live listener on 127.0.0.2; 127.0.0.1 refuses on that port.
    tcp::acceptor live(ex, tcp::endpoint(ip("127.0.0.2"), 0));
    const std::uint16_t port = live.local_endpoint().port();
    auto dns = cached_resolver({{"refused-then-live.test", {ip("127.0.0.1"), ip("127.0.0.2")}}});

    // Concurrency 1: the refused first batch gives way to the second.
    IoResult<DialedStream> dialed = vorn::err(IoError::other("not run"));
    co_await ([&]() -> asio::awaitable<void> {
      dialed = co_await new_tcp_stream(SocksAddr::domain("refused-then-live.test", port), dns,
                                       quick(1));
    }() && [&]() -> asio::awaitable<void> {
      (void)co_await live.async_accept(asio::use_awaitable);
    }());
    CO_ASSERT_TRUE(dialed);
    EXPECT_EQ(dialed->connected, ip("127.0.0.2"));

  }());
}

TEST(DirectDial, ConcurrentBatchTakesTheFirstToConnect) {
  testing::run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // A silent listener first, so that its port is the destination port; then a live one on
    // another loopback address and the same port.
    std::unique_ptr<testing::BlackholeListener> hole;
    tcp::acceptor live(ex);
    for (int attempt = 0; attempt < 10 && !live.is_open(); ++attempt) {
      hole = std::make_unique<testing::BlackholeListener>(ex, ip("127.0.0.1"));
      live.open(tcp::v4());
      std::error_code ec;
      live.bind(tcp::endpoint(ip("127.0.0.4"), hole->port()), ec);
      if (ec) live.close();
    }
    CO_ASSERT_TRUE(live.is_open());
    live.listen();
    auto dns = cached_resolver({{"race.test", {ip("127.0.0.1"), ip("127.0.0.4")}}});

    IoResult<DialedStream> dialed = vorn::err(IoError::other("not run"));
    const auto start = std::chrono::steady_clock::now();
    co_await ([&]() -> asio::awaitable<void> {
      // Concurrency 2 dials both addresses in one batch; the live one answers while the silent one
      // hangs.
      dialed = co_await new_tcp_stream(SocksAddr::domain("race.test", hole->port()), dns,
                                       quick(2, 60s));
    }() && [&]() -> asio::awaitable<void> {
      (void)co_await live.async_accept(asio::use_awaitable);
    }());
    CO_ASSERT_TRUE(dialed);
    EXPECT_EQ(dialed->connected, ip("127.0.0.4"));
    // The 60s timeout never fires, and finishing well under it shows the batch returned on the
    // first success instead of waiting for the other attempt.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  }());
}

// --- the outbound ------------------------------------------------------------------------

TEST(DirectOutbound, DomainDialPromotesTheAddressThatAnswered) {
  testing::run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor live(ex, tcp::endpoint(ip("127.0.0.2"), 0));
    const std::uint16_t port = live.local_endpoint().port();
    auto dns = cached_resolver({{"two.test", {ip("127.0.0.1"), ip("127.0.0.2")}}});
    DirectOutbound direct(quick());
    EXPECT_EQ(direct.tag(), "Direct");
    EXPECT_EQ(direct.kind(), OutboundKind::kDirect);

    Session session;
    session.destination = SocksAddr::domain("two.test", port);
    // The inbound is the server half of a fresh TCP pair; the client half goes unused.
    auto unused = co_await testing::tcp_pair();
    TcpStream inbound(std::move(unused.server));
    IoResult<StreamOutcome> outcome = vorn::err(IoError::other("not run"));
    co_await ([&]() -> asio::awaitable<void> {
      outcome = co_await direct.handle_stream(session, inbound, dns);
    }() && [&]() -> asio::awaitable<void> {
      (void)co_await live.async_accept(asio::use_awaitable);
    }());
    CO_ASSERT_TRUE(outcome);
    auto* connected = std::get_if<ConnectedStream>(&*outcome);
    CO_ASSERT_TRUE(connected);
    EXPECT_EQ(connected->connected_ip, ip("127.0.0.2"));
    auto cached = dns->get_cached("two.test");
    CO_ASSERT_TRUE(cached);
    EXPECT_EQ(cached->front(), ip("127.0.0.2"));

    // An IP destination reports no resolved address.
    session.destination = SocksAddr(ip("127.0.0.2"), port);
    co_await ([&]() -> asio::awaitable<void> {
      outcome = co_await direct.handle_stream(session, inbound, dns);
    }() && [&]() -> asio::awaitable<void> {
      (void)co_await live.async_accept(asio::use_awaitable);
    }());
    CO_ASSERT_TRUE(outcome);
    EXPECT_EQ(std::get<ConnectedStream>(*outcome).connected_ip, std::nullopt);
  }());
}

// Receives one datagram of up to 512 bytes and sends it back to its sender.
asio::awaitable<void> echo_once(asio::ip::udp::socket& server) {
  std::array<char, 512> buf;
  asio::ip::udp::endpoint from;
  std::size_t n = co_await server.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
  co_await server.async_send_to(asio::buffer(buf.data(), n), from, asio::use_awaitable);
}

TEST(DirectOutbound, DatagramAssociationsForAddressesAndDomains) {
  testing::run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto server = testing::loopback_udp(ex);
    const std::uint16_t port = server.local_endpoint().port();
    auto dns = cached_resolver({{"echo.test", {ip("127.0.0.1")}}});
    DirectOutbound direct(quick());

    // A reply is reported as coming from the destination as the session gave it: a domain
    // destination stays a domain rather than the address it resolved to.
    struct Case {
      SocksAddr destination;
      SocksAddr reported;
    } cases[] = {
        {SocksAddr(ip("127.0.0.1"), port), SocksAddr(ip("127.0.0.1"), port)},
        {SocksAddr::domain("echo.test", port), SocksAddr::domain("echo.test", port)},
    };
    for (const auto& c : cases) {
      Session session;
      session.network = Network::kUdp;
      session.source = SocketAddr(ip("10.0.0.2"), 5555);
      session.destination = c.destination;
      auto opened = co_await direct.handle_datagram(session, dns);
      CO_ASSERT_TRUE(opened);
      EXPECT_TRUE(opened->detail.empty());
      // split gives separate send and receive halves of the association.
      DatagramHalves halves = opened->datagram->split();
      const std::string ping = "ping";
      // The ping goes out first; echo_once then receives it and answers, and recv_from picks up
      // the answer.
      auto sent = co_await halves.send->send_to(testing::as_bytes(ping), c.destination);
      CO_ASSERT_TRUE(sent);
      co_await echo_once(server);
      std::array<std::uint8_t, 64> buf{};
      auto got = co_await halves.recv->recv_from(buf);
      CO_ASSERT_TRUE(got);
      EXPECT_EQ(std::string(buf.begin(), buf.begin() + got->size), ping);
      EXPECT_EQ(got->from, c.reported);
    }
  }());
}

}  // namespace
}  // namespace brimlet
