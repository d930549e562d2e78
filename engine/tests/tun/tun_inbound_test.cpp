// The TUN inbound driven through its two packet callbacks with crafted packets, no device:
// the drop rules, fake-DNS answers to real queries, pool-address translation, TCP through the
// dispatcher to a loopback server, UDP sessions with their replies and expiry.
#include "brimlet/proxy/tun.h"

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "brimlet/dns_client.h"
#include "brimlet/proxy/direct.h"
#include "brimlet/router.h"
#include "vorn/dns/dns_message.h"
#include "support/coro.h"
#include "support/dns_wire.h"
#include "tun/doubles.h"
#include "tun/fake_provider.h"
#include "tun/packets.h"
#include "tun/tcp_peer.h"
#include "vorn/async/broadcast.h"
#include "vorn/async/time.h"

namespace brimlet::tun {
namespace {

using namespace std::chrono_literals;
using namespace brimlet::testing;
using asio::ip::make_address;

// kApp is the tunnel host address that the drop rules let through, and it serves as the
// application's source in these tests. kResolver is the DNS server the application addresses.
const udp_ep kApp(make_address("100.64.0.1"), 50123);
const udp_ep kResolver(make_address("8.8.8.8"), 53);

// Only the timeout varies between tests; the expiry test passes 1s. The other two settings stay
// fixed.
NatManager::Settings nat_settings(std::chrono::seconds timeout = 30s) {
  return NatManager::Settings{timeout, 256, 2048};
}

// One running inbound with its provider. The provider outlives the runtime (its reader
// thread may be inside the read callback until the runtime is gone), so the test owns it.
struct Inbound {
  explicit Inbound(FakeProvider& p) : provider(p) {}
  // A reference: the test's FakeProvider must outlive this Inbound and the runtime.
  FakeProvider& provider;
  // Created here and shared with the running inbound task.
  std::shared_ptr<NatManager> nat;
  vorn::async::BroadcastSender<std::monostate> shutdown;
  vorn::async::JoinHandle<void> task;
  // True only when the readiness signal came within 10 seconds and its value converts to true.
  bool ready = false;

  // (g++ 12 mishandles default arguments of coroutines: this forwards them.)
  static asio::awaitable<std::unique_ptr<Inbound>> start(
      FakeProvider& provider, StreamDispatch dispatch, std::shared_ptr<DatagramDispatcher> datagrams) {
    return start(provider, std::move(dispatch), std::move(datagrams), nat_settings(), TunInboundConfig{});
  }
  static asio::awaitable<std::unique_ptr<Inbound>> start(
      FakeProvider& provider, StreamDispatch dispatch, std::shared_ptr<DatagramDispatcher> datagrams,
      NatManager::Settings nat) {
    return start(provider, std::move(dispatch), std::move(datagrams), nat, TunInboundConfig{});
  }
  static asio::awaitable<std::unique_ptr<Inbound>> start(
      FakeProvider& provider, StreamDispatch dispatch, std::shared_ptr<DatagramDispatcher> datagrams,
      NatManager::Settings nat, TunInboundConfig config) {
    auto ex = co_await asio::this_coro::executor;
    auto in = std::unique_ptr<Inbound>(new Inbound(provider));
    // The NatManager is built on the test's executor before the task is spawned, so the same
    // instance can be handed to new_inbound and kept for inspection.
    in->nat = std::make_shared<NatManager>(std::move(datagrams), ex, nat);
    // Capacity 1 is enough for the one shutdown message stop() sends.
    auto [sd_tx, sd_rx] = vorn::async::broadcast<std::monostate>(1);
    in->shutdown = sd_tx;
    auto [ready_tx, ready_rx] = vorn::async::oneshot<std::monostate>();
    // Installing the provider's callbacks is what makes the inbound read from and write to the
    // FakeProvider instead of a device.
    config.callbacks = in->provider.callbacks();
    in->task = vorn::async::spawn(
        ex, new_inbound(std::move(config), std::move(sd_rx), std::move(dispatch), in->nat,
                        std::move(ready_tx)),
        "tun");
    // start() returns the Inbound even when readiness never came, so tests can assert on `ready`.
    auto r = co_await vorn::async::timeout(10s, ready_rx.recv());
    in->ready = r && *r;
    co_return in;
  }

  // The send result is ignored. The result is true only when the task joined within 10 seconds and
  // its join result converts to true.
  asio::awaitable<bool> stop() {
    (void)shutdown.send(std::monostate{});
    auto done = co_await vorn::async::timeout(10s, task.join());
    co_return done && *done;
  }

  // The packet enters as if the device had read it: IPv4 or IPv6 according to the `from` address.
  void send_udp(const udp_ep& from, const udp_ep& to, const std::vector<std::uint8_t>& payload) {
    provider.push(udp_packet(from, to, payload));
  }

  // The next UDP datagram the engine wrote towards the application.
  asio::awaitable<std::optional<Parsed>> next_udp() { return next_udp(5s); }
  asio::awaitable<std::optional<Parsed>> next_udp(std::chrono::milliseconds idle) {
    // Skips written packets that fail parse or are not UDP, such as TCP segments. It yields
    // nothing once nothing is written for `idle`.
    for (;;) {
      auto raw = co_await provider.next_written(idle);
      if (!raw) co_return std::nullopt;
      Parsed p = parse(*raw);
      if (p.valid && p.proto == kProtoUdp) co_return p;
    }
  }

  // Resolves `name` through the fake DNS as an application would; the pool address.
  asio::awaitable<std::optional<asio::ip::address>> resolve(const std::string& name) {
    // The trailing dot makes the name fully qualified for dns_query. The first UDP packet written
    // is taken as the reply, and its first address is returned. A reply without addresses, such as
    // an echoed query, gives nothing.
    send_udp(kApp, kResolver, dns_query(name + "."));
    auto reply = co_await next_udp();
    if (!reply) co_return std::nullopt;
    auto answer = vorn::dns::read_answer(reply->payload);
    if (!answer || answer->ips.empty()) co_return std::nullopt;
    co_return answer->ips.front();
  }
};

// True when the notification fired within 10 seconds.
asio::awaitable<bool> wait_for(vorn::async::Notify& n) {
  auto r = co_await vorn::async::timeout(10s, n.wait());
  co_return bool(r);
}

// Runs a test body with a fresh provider, which outlives the runtime.
void run_with_provider(asio::awaitable<void> (*body)(FakeProvider&)) {
  // Declared before run() so that it is destroyed only after the runtime and its reader are done.
  FakeProvider provider;
  run(body(provider));
}

// The usual surroundings of an inbound: UDP sessions reach a loopback echo server, TCP
// connections are only recorded.
struct EchoWorld {
  // `echo` is declared before `datagrams`, so its endpoint already exists when the dispatcher is
  // built in this initializer list.
  explicit EchoWorld(const asio::any_io_executor& ex)
      : echo(ex), datagrams(std::make_shared<EchoDatagramDispatcher>(ex, echo.endpoint())) {}

  asio::awaitable<std::unique_ptr<Inbound>> start(FakeProvider& provider,
                                                  NatManager::Settings nat = nat_settings(),
                                                  TunInboundConfig config = {}) {
    return Inbound::start(provider, streams.function(), datagrams, nat, std::move(config));
  }

  UdpEchoServer echo;
  std::shared_ptr<EchoDatagramDispatcher> datagrams;
  RecordingDispatch streams;
};

struct EchoOptions {
  NatManager::Settings nat = nat_settings();
  TunInboundConfig config{};
  // The count is copied into the dispatcher's `failures` before the inbound starts.
  int dispatch_failures = 0;  // datagram dispatches that fail before one succeeds
};

using EchoBody = asio::awaitable<void> (*)(EchoWorld& world, Inbound& in);

// Starts an inbound in an echo world, runs `body` once the inbound is ready, and stops it.
void run_echo(EchoBody body, EchoOptions options = {}) {
  FakeProvider provider;
  // A captureless coroutine lambda: its arguments are copied into the coroutine frame, so nothing
  // dangles across suspensions.
  run([](FakeProvider& provider, EchoBody body, EchoOptions options) -> asio::awaitable<void> {
    EchoWorld world(co_await asio::this_coro::executor);
    world.datagrams->failures = options.dispatch_failures;
    auto in = co_await world.start(provider, options.nat, std::move(options.config));
    // The body runs only against an inbound that reported ready.
    CO_ASSERT_TRUE(in->ready);
    co_await body(world, *in);
    EXPECT_TRUE(co_await in->stop());
  }(provider, body, std::move(options)));
}

TEST(TunDropRules, DropsIpv6AndBroadcastAndMulticastAhead) {
  auto v4_to = [](const char* dst) {
    return udp_packet({make_address("100.64.0.1"), 1000}, {make_address(dst), 2000}, ByteVec{1});
  };
  ByteVec v6 = udp_packet({make_address("fd00::1"), 1000}, {make_address("2001:db8::1"), 2000}, ByteVec{1});
  ByteVec short_v4 = v4_to("255.255.255.255");
  // Cut to 19 bytes, one short of a minimal IPv4 header; such a packet is expected to pass the
  // drop rules.
  short_v4.resize(19);
  struct Case {
    const char* what;
    ByteVec packet;
    bool dropped;
  };
  const Case cases[] = {
      {"IPv6", v6, true},
      {"tunnel broadcast", v4_to("100.64.0.255"), true},
      {"limited broadcast", v4_to("255.255.255.255"), true},
      {"multicast", v4_to("239.1.2.3"), true},
      {"multicast low", v4_to("224.0.0.251"), true},
      {"tunnel host", v4_to("100.64.0.1"), false},
      {"public host", v4_to("203.0.113.1"), false},
      {"19 bytes", short_v4, false},
      {"empty", ByteVec{}, false},
  };
  // The case name is streamed into the failure message, so a failing row names itself.
  for (const Case& c : cases) EXPECT_EQ(drop_before_stack(c.packet), c.dropped) << c.what;
}

TEST(TunInbound, FeedsTheStackOnlyWhatTheDropRulesLetThrough) {
  run_echo([](EchoWorld& world, Inbound& in) -> asio::awaitable<void> {
    const ByteVec payload{1, 2, 3};
    // Of the five datagrams, only the last, to the tunnel host, should reach the dispatcher. The
    // IPv6 one is dropped as well.
    in.send_udp(kApp, {make_address("239.1.2.3"), 5000}, payload);
    in.send_udp(kApp, {make_address("255.255.255.255"), 5000}, payload);
    in.send_udp(kApp, {make_address("100.64.0.255"), 5000}, payload);
    in.send_udp({make_address("fd00::1"), 5000}, {make_address("2001:db8::1"), 5000}, payload);
    in.send_udp(kApp, {make_address("100.64.0.1"), 5000}, payload);
    CO_ASSERT_TRUE(co_await wait_for(world.datagrams->dispatched));
    // The wait gives any wrongly admitted datagram time to open a second session before the count
    // is checked.
    co_await vorn::async::sleep(100ms);  // nothing else is on its way
    CO_ASSERT_TRUE(world.datagrams->sessions.size() == 1);
    EXPECT_EQ(world.datagrams->sessions[0].destination.to_string(), "100.64.0.1:5000");
  });
}

TEST(TunInbound, AnswersQueriesFromThePoolAndForwardsTheRest) {
  run_echo([](EchoWorld& world, Inbound& in) -> asio::awaitable<void> {
    // A: a pool address with TTL 1, from the server the application asked.
    in.send_udp(kApp, kResolver, dns_query("example.com.", {.id = 0x0101}));
    auto a = co_await in.next_udp();
    CO_ASSERT_TRUE(a);
    EXPECT_EQ(a->udp_src(), kResolver);
    EXPECT_EQ(a->udp_dst(), kApp);
    auto answer = vorn::dns::read_answer(a->payload);
    CO_ASSERT_TRUE(answer);
    CO_ASSERT_TRUE(answer->ips.size() == 1);
    EXPECT_EQ(answer->ips[0], make_address("198.18.0.1"));
    EXPECT_EQ(answer->first_ttl, 1u);

    // AAAA: no records, so the application falls back to the A answer.
    in.send_udp(kApp, {make_address("1.1.1.1"), 53}, dns_query("example.com.", {.type = 28}));
    auto aaaa = co_await in.next_udp();
    CO_ASSERT_TRUE(aaaa);
    EXPECT_EQ(aaaa->udp_src(), udp_ep(make_address("1.1.1.1"), 53));
    auto empty = vorn::dns::read_answer(aaaa->payload);
    CO_ASSERT_TRUE(empty);
    EXPECT_EQ(empty->rcode, 0);
    EXPECT_TRUE(empty->ips.empty());

    // Reverse and local names: no answer, and nothing leaves.
    in.send_udp(kApp, kResolver, dns_query("4.3.2.1.in-addr.arpa.", {.type = 12}));
    in.send_udp(kApp, kResolver, dns_query("printer.local."));
    // 300ms without a reply, together with an empty session list, shows that the reverse (type 12)
    // and .local queries were neither answered nor forwarded.
    EXPECT_FALSE(co_await in.next_udp(300ms));
    EXPECT_TRUE(world.datagrams->sessions.empty());

    // MX: forwarded to the addressed server (here echoed back), through a session.
    const ByteVec mx = dns_query("example.com.", {.id = 0x0202, .type = 15});
    in.send_udp(kApp, kResolver, mx);
    auto forwarded = co_await in.next_udp();
    CO_ASSERT_TRUE(forwarded);
    EXPECT_EQ(forwarded->udp_src(), kResolver);
    EXPECT_EQ(forwarded->payload, mx);
    const auto& sessions = world.datagrams->sessions;
    CO_ASSERT_TRUE(sessions.size() == 1);
    EXPECT_EQ(sessions[0].destination.to_string(), "8.8.8.8:53");
    EXPECT_EQ(sessions[0].network, Network::kUdp);
    EXPECT_EQ(sessions[0].inbound_tag, "tun");
  });
}

TEST(TunInbound, TurnsPoolAddressesOfConnectionsBackIntoDomains) {
  run_echo([](EchoWorld& world, Inbound& in) -> asio::awaitable<void> {
    auto pool = co_await in.resolve("example.org");
    CO_ASSERT_TRUE(pool);

    struct Case {
      asio::ip::address dialled;
      std::uint16_t port;
      const char* destination;  // nullptr: closed without a dispatch
    };
    const Case cases[] = {
        {*pool, 80, "example.org:80"},
        {make_address("198.18.7.7"), 443, "198.18.7.7:443"},  // sniffing may still name it
        {make_address("198.18.7.7"), 80, nullptr},
        {make_address("203.0.113.9"), 80, "203.0.113.9:80"},
    };
    RecordingDispatch& streams = world.streams;
    // Each case takes a fresh source port (40001, 40002, …) so the connections never share a
    // four-tuple.
    std::uint16_t port = 40000;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.dialled.to_string());
      const std::size_t before = streams.sessions.size();
      TcpPeer peer(in.provider.pipe(), tcp_ep(kApp.address(), ++port), tcp_ep(c.dialled, c.port));
      CO_ASSERT_TRUE(co_await peer.connect());
      if (c.destination == nullptr) {
        // Within 2 seconds the connection must end with a FIN or a RST, and no session may be
        // recorded.
        co_await peer.wait_fin(nullptr, 2s);
        EXPECT_TRUE(peer.fin_received || peer.reset_received);
        EXPECT_EQ(streams.sessions.size(), before);
        continue;
      }
      CO_ASSERT_TRUE(co_await wait_for(streams.dispatched));
      CO_ASSERT_TRUE(streams.sessions.size() == before + 1);
      const Session& s = streams.sessions.back();
      EXPECT_EQ(s.destination.to_string(), c.destination);
      EXPECT_EQ(s.network, Network::kTcp);
      // `source` is the application's endpoint, while `local_addr` keeps what was dialled even
      // when `destination` is a domain.
      EXPECT_EQ(s.source, SocketAddr(kApp.address(), port));
      EXPECT_EQ(s.local_addr, SocketAddr(c.dialled, c.port));
      EXPECT_EQ(s.inbound_tag, "tun");
    }
  });
}

// Accepts one connection, takes whatever the first read gives (at most 256 bytes) as the request,
// and answers "pong". It then waits for the client's EOF, still sends "bye", and shuts down its
// sending side, so both directions of a half-close are exercised. The pointed-to values live in
// the test, which joins this task before reading them.
asio::awaitable<void> serve_once(asio::ip::tcp::acceptor* acceptor, std::string* seen,
                                 bool* saw_eof) {
  auto socket = co_await acceptor->async_accept(asio::use_awaitable);
  char buf[256];
  std::size_t n = co_await socket.async_read_some(asio::buffer(buf), asio::use_awaitable);
  seen->assign(buf, n);
  co_await asio::async_write(socket, asio::buffer(std::string("pong")), asio::use_awaitable);
  // as_tuple returns EOF as an error code instead of throwing, so it can be recorded in `saw_eof`.
  auto [ec, m] = co_await socket.async_read_some(asio::buffer(buf), asio::experimental::as_tuple(asio::use_awaitable));
  *saw_eof = ec == asio::error::eof && m == 0;
  co_await asio::async_write(socket, asio::buffer(std::string("bye")), asio::use_awaitable);
  socket.shutdown(asio::ip::tcp::socket::shutdown_send);
}

TEST(TunInbound, RelaysTcpThroughTheDispatcherWithHalfClose) {
  run_with_provider([](FakeProvider& provider) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acceptor(ex, tcp_ep(asio::ip::address_v4::loopback(), 0));
    std::string seen;
    bool saw_eof = false;
    auto server = vorn::async::spawn(ex, serve_once(&acceptor, &seen, &saw_eof), "server");

    auto dns = std::make_shared<DnsClient>(DnsClient::Settings{});
    auto outbounds = std::make_shared<OutboundManager>(std::string(kDirectTag));
    outbounds->add(std::make_shared<DirectOutbound>());
    // An empty rule list with the direct outbound as the default sends every connection straight
    // out. The same dispatcher serves streams and datagrams.
    auto router = std::make_shared<Router>(std::vector<Router::Rule>{}, dns, false);
    auto dispatcher = std::make_shared<Dispatcher>(outbounds, router, dns);
    auto in = co_await Inbound::start(provider, stream_dispatch(dispatcher), dispatcher);
    CO_ASSERT_TRUE(in->ready);

    // The peer dials the acceptor's loopback address directly, with no pool address involved.
    TcpPeer peer(in->provider.pipe(), tcp_ep(kApp.address(), 41000), acceptor.local_endpoint());
    CO_ASSERT_TRUE(co_await peer.connect());
    peer.send("ping");
    EXPECT_EQ(co_await peer.receive(4), "pong");
    // After the application's FIN the server must still see EOF and be able to answer "bye" before
    // its own FIN.
    peer.fin();  // the application is done sending; the server still answers
    std::string rest;
    EXPECT_TRUE(co_await peer.wait_fin(&rest));
    EXPECT_EQ(rest, "bye");
    EXPECT_TRUE((co_await vorn::async::timeout(10s, server.join())));
    EXPECT_EQ(seen, "ping");
    EXPECT_TRUE(saw_eof);
    EXPECT_TRUE(co_await in->stop());
    // Every packet the stack wrote was followed by the end of its run.
    EXPECT_GT(provider.flushes.load(), 0);
    EXPECT_EQ(provider.writes_since_flush.load(), 0);
  });
}

TEST(TunInbound, CarriesUdpSessionsThroughThePoolAndExpiresThem) {
  run_echo([](EchoWorld& world, Inbound& in) -> asio::awaitable<void> {
    EchoDatagramDispatcher& datagrams = *world.datagrams;
    auto pool = co_await in.resolve("udp.example");
    CO_ASSERT_TRUE(pool);
    const udp_ep app(kApp.address(), 6000);
    // `named` is the pool address; the session must see the domain "udp.example" instead.
    const udp_ep named(*pool, 9000);

    in.send_udp(app, named, to_bytes("hello"));
    auto reply = co_await in.next_udp();
    CO_ASSERT_TRUE(reply);
    EXPECT_EQ(reply->udp_src(), named);  // the domain's source goes back to its pool address
    EXPECT_EQ(reply->udp_dst(), app);
    EXPECT_EQ(reply->payload, to_bytes("hello"));
    CO_ASSERT_TRUE(datagrams.sessions.size() == 1);
    EXPECT_EQ(datagrams.sessions[0].destination.to_string(), "udp.example:9000");

    // The same source reuses its session, whatever it sends to.
    in.send_udp(app, {make_address("203.0.113.1"), 7000}, to_bytes("again"));
    auto second = co_await in.next_udp();
    CO_ASSERT_TRUE(second);
    EXPECT_EQ(second->payload, to_bytes("again"));
    EXPECT_EQ(datagrams.sessions.size(), 1u);
    CO_ASSERT_TRUE(datagrams.sent.size() == 2);
    EXPECT_EQ(datagrams.sent[1].second.to_string(), "203.0.113.1:7000");

    // Idle for the timeout: the sweep ends the session, and the next datagram opens another.
    CO_ASSERT_TRUE(co_await wait_for(datagrams.closing));
    EXPECT_EQ(datagrams.closed.load(), 1);
    in.send_udp(app, named, to_bytes("later"));
    auto third = co_await in.next_udp();
    CO_ASSERT_TRUE(third);
    EXPECT_EQ(datagrams.sessions.size(), 2u);
  }, {.nat = nat_settings(1s)});
}

TEST(TunInbound, AFailedDispatchEndsTheSessionAndTheNextDatagramTriesAgain) {
  run_echo([](EchoWorld& world, Inbound& in) -> asio::awaitable<void> {
    const udp_ep far(make_address("203.0.113.2"), 4000);
    // With dispatch_failures = 1 this first dispatch fails, so no reply comes within 200ms. The
    // retry opens a new session, which makes two in all.
    in.send_udp(kApp, far, to_bytes("lost"));
    CO_ASSERT_TRUE(co_await wait_for(world.datagrams->dispatched));
    EXPECT_FALSE(co_await in.next_udp(200ms));
    in.send_udp(kApp, far, to_bytes("retry"));
    auto reply = co_await in.next_udp();
    CO_ASSERT_TRUE(reply);
    EXPECT_EQ(reply->payload, to_bytes("retry"));
    EXPECT_EQ(world.datagrams->sessions.size(), 2u);
  }, {.dispatch_failures = 1});
}

TEST(TunInbound, AFailedSendLosesOneDatagramNotTheSession) {
  run_echo([](EchoWorld& world, Inbound& in) -> asio::awaitable<void> {
    // A send to kUnreachablePort fails inside the dispatcher, yet the following datagram from the
    // same source is still echoed through the one session.
    in.send_udp(kApp, {make_address("203.0.113.4"), EchoDatagramDispatcher::kUnreachablePort},
                to_bytes("lost"));
    in.send_udp(kApp, {make_address("203.0.113.4"), 4000}, to_bytes("kept"));
    auto reply = co_await in.next_udp();
    CO_ASSERT_TRUE(reply);
    EXPECT_EQ(reply->payload, to_bytes("kept"));
    EXPECT_EQ(world.datagrams->sessions.size(), 1u);
  });
}

TEST(TunInbound, AFailingWriteCallbackStopsOnlyTheWayOut) {
  run_echo([](EchoWorld& world, Inbound& in) -> asio::awaitable<void> {
    // A write result of -1 makes every write callback fail, so the DNS answer never leaves. Reads
    // and dispatches must go on regardless.
    in.provider.write_result = -1;
    in.send_udp(kApp, kResolver, dns_query("first.example."));  // its answer fails to go out
    in.send_udp(kApp, {make_address("203.0.113.3"), 4000}, to_bytes("still"));
    CO_ASSERT_TRUE(co_await wait_for(world.datagrams->dispatched));
    EXPECT_EQ(world.datagrams->sessions.size(), 1u);
  });
}

TEST(TunInbound, NeverReportsReadyWithBothFilterLists) {
  run_with_provider([](FakeProvider& provider) -> asio::awaitable<void> {
    EchoWorld world(co_await asio::this_coro::executor);
    TunInboundConfig config;
    // With both include and exclude filters set, the inbound never reports ready, and its task
    // ends by itself within 5 seconds without stop().
    config.exclude_filters = {"ads"};
    config.include_filters = {"example"};
    auto in = co_await world.start(provider, nat_settings(), config);
    EXPECT_FALSE(in->ready);
    auto done = co_await vorn::async::timeout(5s, in->task.join());
    EXPECT_TRUE(done && *done);
  });
}

TEST(TunInbound, IncludeFiltersLimitWhichNamesGetPoolAddresses) {
  // Built outside because the body lambda captures nothing; it reaches the inbound through
  // EchoOptions.
  TunInboundConfig config;
  config.include_filters = {"example"};
  run_echo([](EchoWorld& world, Inbound& in) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await in.resolve("www.example.net"));
    // Not included: forwarded as asked (the echo returns the query itself, without answers).
    EXPECT_FALSE(co_await in.resolve("other.org"));
    EXPECT_EQ(world.datagrams->sessions.size(), 1u);
  }, {.config = config});
}

}  // namespace
}  // namespace brimlet::tun
