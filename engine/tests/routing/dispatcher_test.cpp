/*
 * Tests how the Dispatcher picks an outbound tag from rules, its route cache, optional domain
 * resolution and a DirectIps set. It also tests how dispatch_stream and dispatch_datagram hand a
 * connection to that outbound and log the result. Each test builds a Rig, which wires a recording
 * tunnel outbound and a real DirectOutbound into an OutboundManager, a Router and the Dispatcher.
 * Stream tests use a real TCP pair: the client half talks while dispatch_stream relays the server
 * half, and both are awaited together with &&.
 */
#include "brimlet/dispatcher.h"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include "brimlet/dns_client.h"
#include "brimlet/proxy/datagram.h"
#include "brimlet/proxy/direct.h"
#include "routing/log_capture.h"
#include "routing/loopback.h"
#include "support/client_hello.h"
#include "support/coro.h"

namespace brimlet {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing::LogCapture;
using testing::tcp;
using vorn::log::Level;

asio::ip::address ip(const char* text) { return asio::ip::make_address(text); }

// The tunnel outbound's stand-in: records what it was given and relays by itself, reading
// the application's bytes to their end and answering with `reply`.
class FakeTunnel final : public TunnelOutbound {
 public:
  // Each session given to handle_stream is appended here, so tests can check the tag and
  // destination the dispatcher filled in.
  std::vector<Session> streams;
  std::vector<Session> datagrams;
  // Accumulates across calls until a test clears it; its size is the upload count returned.
  std::vector<std::uint8_t> received;
  std::string reply;
  // When set, both handlers return this error before touching the inbound.
  std::optional<IoError> fail;
  std::string node = "node-1";

  asio::awaitable<IoResult<StreamOutcome>> handle_stream(Session session, ProxyStream& inbound,
                                                         std::shared_ptr<DnsClient>) override {
    streams.push_back(session);
    if (fail) co_return vorn::err(*fail);
    std::array<std::uint8_t, 4096> buf;
    // Reads until read returns zero, the end of stream that the client signals by shutting down
    // its sending half; without that shutdown this loop never ends.
    for (;;) {
      auto n = co_await inbound.read(buf);
      if (!n) co_return vorn::err(std::move(n).error());
      if (*n == 0) break;
      received.insert(received.end(), buf.begin(), buf.begin() + *n);
    }
    // The reply goes out only after all input is read, and shutdown then lets the client's
    // read_to_end finish.
    if (!reply.empty()) (void)co_await inbound.write(testing::as_bytes(reply));
    (void)co_await inbound.shutdown();
    // Carries the node and the byte counts each way, which appear in the dispatcher's completion
    // line.
    co_return StreamOutcome(RelayedStream{node, received.size(), reply.size()});
  }

  asio::awaitable<IoResult<DatagramOutcome>> handle_datagram(
      Session session, std::shared_ptr<DnsClient>) override {
    datagrams.push_back(session);
    if (fail) co_return vorn::err(*fail);
    auto ex = co_await asio::this_coro::executor;
    // A real loopback UDP socket, so the dispatcher gets a usable association, with the node as
    // its detail.
    co_return DatagramOutcome{std::make_unique<StdOutboundDatagram>(testing::loopback_udp(ex)),
                              node};
  }
};

// DirectIps is declared before the dispatcher, which keeps a pointer to it, so the set is
// destroyed after the dispatcher.
struct Rig {
  std::shared_ptr<DnsClient> dns = std::make_shared<DnsClient>(DnsClient::Settings{});
  std::shared_ptr<FakeTunnel> tunnel = std::make_shared<FakeTunnel>();
  DirectIps direct_ips;
  std::shared_ptr<Dispatcher> dispatcher;

  // Rules as (target, condition); the tunnel is the default unless `default_tag` says other.
  Rig(std::vector<RoutingRule> rules, bool domain_resolve = false,
      std::optional<std::string> default_tag = std::string(kTunnelTag), bool sniff = false) {
    // The direct outbound gets a 5s dial timeout and a single IPv4 wildcard bind entry.
    DirectSettings direct;
    direct.dial_timeout = 5s;
    direct.binds = {{option::OutboundBind::Address{ip("0.0.0.0")}}};
    // The default tag answers any destination that no rule matches; std::nullopt leaves no default
    // at all.
    auto outbounds = std::make_shared<OutboundManager>(std::move(default_tag));
    outbounds->add(tunnel);
    outbounds->add(std::make_shared<DirectOutbound>(direct));
    auto router = Router::build(rules, dns, domain_resolve);
    EXPECT_TRUE(router);
    DispatcherSettings settings;
    settings.relay_buffer_size = 8 * 1024;
    settings.uplink_timeout = 2s;
    settings.downlink_timeout = 2s;
    settings.sniff = SniffSettings{};
    settings.sniff.tls = settings.sniff.http = sniff;
    // Points at the rig's own set, so tests that grow it leave the process-wide DIRECT_IPS alone.
    settings.direct_ips = &direct_ips;
    dispatcher = std::make_shared<Dispatcher>(outbounds, *router, dns, settings);
  }

  // Seeds the resolver cache for an hour, so test names resolve without the system resolver.
  void resolve(const std::string& host, std::vector<asio::ip::address> ips) {
    dns->cache_insert(host, CacheEntry{std::move(ips), std::chrono::steady_clock::now() + 1h});
  }
  std::size_t cached() const { return dispatcher->router()->route_cache_size(); }
};

Session session_to(SocksAddr destination, std::string inbound = "tun") {
  Session s;
  s.source = SocketAddr(ip("10.0.0.2"), 50000);
  s.destination = std::move(destination);
  s.inbound_tag = std::move(inbound);
  return s;
}

RoutingRule keyword(std::string target, std::string word) {
  return {std::move(target), DomainKeywordRule{std::move(word)}};
}
RoutingRule cidr(std::string target, const char* range) {
  return {std::move(target), IpCidrListRule{{*IpCidr::parse(range)}}};
}
RoutingRule exact(std::string target, const char* address) {
  return {std::move(target), IpExactRule{ip(address)}};
}

std::optional<std::string> pick(Rig& rig, SocksAddr destination) {
  return testing::run(rig.dispatcher->pick_outbound(session_to(std::move(destination))));
}

// Known proxy tags map to short uppercase labels; the empty tag, tun and internal all read as TUN.
TEST(InboundLabel, NamesTheProxyOrTun) {
  EXPECT_EQ(inbound_label("http-proxy"), "HTTP");
  EXPECT_EQ(inbound_label("socks4"), "SOCKS4");
  EXPECT_EQ(inbound_label("socks5"), "SOCKS5");
  EXPECT_EQ(inbound_label("tun"), "TUN");
  EXPECT_EQ(inbound_label(""), "TUN");
  EXPECT_EQ(inbound_label("internal"), "TUN");
}

TEST(RouteDecision, RulesThenCacheWithoutPortThenDefault) {
  LogCapture log;
  Rig rig({keyword("Direct", "direct-kw"), cidr("Direct", "10.0.0.0/8"),
           exact("hysteria_out", "9.9.9.9")});
  log.clear();  // the router's start line

  EXPECT_EQ(pick(rig, SocksAddr::domain("www.direct-kw.test", 80)), "Direct");
  // Routes are cached by host alone: the port-443 pick reuses the port-80 decision without
  // logging, so only one route line appears.
  EXPECT_EQ(pick(rig, SocksAddr::domain("www.direct-kw.test", 443)), "Direct");
  EXPECT_EQ(log.texts(Level::kInfo),
            std::vector<std::string>{"[路由] www.direct-kw.test -> Direct"});
  // The address matches the CIDR rule; the decision is logged and then cached under the address
  // text.
  EXPECT_EQ(pick(rig, SocksAddr(ip("10.1.2.3"), 80)), "Direct");
  EXPECT_TRUE(log.has(Level::kInfo, "[路由] 10.1.2.3 -> Direct"));
  EXPECT_EQ(rig.dispatcher->router()->cached_route("10.1.2.3"), "Direct");

  // Nothing matches: the default outbound, not cached, not logged.
  log.clear();
  // Neither destination matches a rule, so both get the default; the cache still holds only the
  // two earlier decisions.
  EXPECT_EQ(pick(rig, SocksAddr::domain("example.com", 443)), "hysteria_out");
  EXPECT_EQ(pick(rig, SocksAddr(ip("8.8.8.8"), 53)), "hysteria_out");
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(rig.cached(), 2u);

  // DIRECT_IPS wins over a cached decision and adds nothing to the cache.
  EXPECT_EQ(pick(rig, SocksAddr(ip("9.9.9.9"), 443)), "hysteria_out");
  EXPECT_EQ(rig.cached(), 3u);
  EXPECT_TRUE(rig.direct_ips.insert(ip("9.9.9.9")));
  EXPECT_FALSE(rig.direct_ips.insert(ip("9.9.9.9")));
  log.clear();
  // In DirectIps the address goes Direct ahead of its cached route and gets its own log line,
  // while the cached entry stays as it was.
  EXPECT_EQ(pick(rig, SocksAddr(ip("9.9.9.9"), 443)), "Direct");
  EXPECT_EQ(log.texts(Level::kInfo), std::vector<std::string>{"[路由] 9.9.9.9 命中 DIRECT_IPS"});
  EXPECT_EQ(rig.cached(), 3u);
  EXPECT_EQ(rig.dispatcher->router()->cached_route("9.9.9.9"), "hysteria_out");
  // A domain is never looked up in DIRECT_IPS.
  EXPECT_EQ(pick(rig, SocksAddr::domain("9.9.9.9.example", 443)), "hysteria_out");
}

// DIRECT_IPS is one set for the whole process, so the check compares with the size found on entry,
// not with zero.
TEST(RouteDecision, ProcessWideDirectIpsStartsEmptyAndGrows) {
  DirectIps& ips = DIRECT_IPS();
  const auto before = ips.size();
  EXPECT_TRUE(ips.insert(ip("2001:db8::77")));
  EXPECT_TRUE(ips.contains(ip("2001:db8::77")));
  EXPECT_FALSE(ips.contains(ip("2001:db8::78")));
  EXPECT_EQ(ips.size(), before + 1);
}

TEST(RouteDecision, DomainResolutionRoutesByTheFirstAddress) {
  LogCapture log;
  Rig rig({keyword("Direct", "kw"), cidr("Direct", "10.0.0.0/8")}, /*domain_resolve=*/true);
  log.clear();  // the router's start line
  rig.resolve("inside.test", {ip("10.5.5.5"), ip("1.1.1.1")});
  rig.resolve("second.test", {ip("1.1.1.1"), ip("10.5.5.5")});

  // The route line names the resolved address, and the decision is cached under the domain.
  EXPECT_EQ(pick(rig, SocksAddr::domain("inside.test", 443)), "Direct");
  EXPECT_EQ(log.texts(Level::kInfo),
            std::vector<std::string>{"[路由] inside.test (解析为 10.5.5.5) -> Direct"});
  EXPECT_EQ(rig.dispatcher->router()->cached_route("inside.test"), "Direct");

  // Only the first address is tried; a miss and a failed lookup leave the default, uncached,
  // on every connection.
  EXPECT_EQ(pick(rig, SocksAddr::domain("second.test", 443)), "hysteria_out");
  EXPECT_EQ(pick(rig, SocksAddr::domain("unresolvable.test", 443)), "hysteria_out");
  EXPECT_EQ(pick(rig, SocksAddr::domain("unresolvable.test", 443)), "hysteria_out");
  // Only the inside.test decision is cached; a miss or a failed lookup is worked out again each
  // time.
  EXPECT_EQ(rig.cached(), 1u);

  // With domain_resolve off, the CIDR rule never sees the domain's addresses, so a resolvable name
  // still gets the default and nothing is cached.
  Rig off({cidr("Direct", "10.0.0.0/8")}, /*domain_resolve=*/false);
  log.clear();  // the router's start line
  off.resolve("inside.test", {ip("10.5.5.5")});
  EXPECT_EQ(pick(off, SocksAddr::domain("inside.test", 443)), "hysteria_out");
  EXPECT_EQ(off.cached(), 0u);
}

TEST(DispatchFailures, NoOutboundOrNoHandler) {
  LogCapture log;
  // No default tag, and the only rule points at a tag that no outbound carries.
  Rig none({keyword("Nowhere", "missing")}, false, std::nullopt);
  log.clear();  // the router's start line
  testing::run([&]() -> asio::awaitable<void> {
    auto [client, server] = co_await testing::tcp_pair();
    // example.com matches nothing and there is no default, so a warning names the session and the
    // inbound is closed; the client reads end of stream at once.
    co_await none.dispatcher->dispatch_stream(std::make_unique<TcpStream>(std::move(server)),
                                              session_to(SocksAddr::domain("example.com", 80)));
    EXPECT_TRUE(log.has(Level::kWarn,
                        "未找到可用的处理程序 | 会话: 10.0.0.2:50000 -> example.com:80"));
    // The connection was closed.
    auto rest = co_await testing::read_to_end(client);
    EXPECT_TRUE(rest.empty());

    auto d = co_await none.dispatcher->dispatch_datagram(
        session_to(SocksAddr::domain("example.com", 53)));
    CO_ASSERT_TRUE(!d);
    EXPECT_EQ(d.error().message(), "没有可用的处理程序");

    log.clear();
    // missing.test matches the keyword rule, whose target Nowhere has no handler; the warning
    // names that tag, and a datagram gets an error instead.
    auto pair = co_await testing::tcp_pair();
    co_await none.dispatcher->dispatch_stream(std::make_unique<TcpStream>(std::move(pair.server)),
                                              session_to(SocksAddr::domain("missing.test", 80)));
    EXPECT_EQ(log.texts(Level::kWarn),
              std::vector<std::string>{"[路由] 未找到标签对应的处理器: Nowhere"});

    log.clear();
    d = co_await none.dispatcher->dispatch_datagram(
        session_to(SocksAddr::domain("missing.test", 53)));
    CO_ASSERT_TRUE(!d);
    EXPECT_EQ(d.error().message(), "未找到处理程序");
    EXPECT_EQ(log.texts(Level::kWarn), std::vector<std::string>{"未找到处理程序 [Nowhere]"});
  }());
}

// Sends `data`, closes the sending half and collects the answer.
asio::awaitable<std::vector<std::uint8_t>> converse(tcp::socket& client,
                                                    std::vector<std::uint8_t> data) {
  // The shutdown gives the relay its end of stream; the answer is then read until the other side
  // closes.
  if (!data.empty()) co_await testing::write_all(client, data);
  client.shutdown(tcp::socket::shutdown_send);
  co_return co_await testing::read_to_end(client);
}

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

TEST(StreamDispatch, TunnelRelaysByItselfAndIsSummarised) {
  LogCapture log;
  Rig rig({});
  log.clear();  // the router's start line
  // The tunnel reads ping! (5 bytes) and answers pong (4 bytes); the summary shows those counts,
  // the SOCKS5 label and the node in brackets.
  rig.tunnel->reply = "pong";
  testing::run([&]() -> asio::awaitable<void> {
    auto [client, server] = co_await testing::tcp_pair();
    std::vector<std::uint8_t> answer;
    co_await (rig.dispatcher->dispatch_stream(std::make_unique<TcpStream>(std::move(server)),
                                              session_to(SocksAddr::domain("example.com", 80),
                                                         "socks5")) &&
              [&]() -> asio::awaitable<void> {
                answer = co_await converse(client, bytes_of("ping!"));
              }());
    EXPECT_EQ(answer, bytes_of("pong"));
  }());
  ASSERT_EQ(rig.tunnel->streams.size(), 1u);
  EXPECT_EQ(rig.tunnel->streams[0].outbound_tag, "hysteria_out");
  EXPECT_EQ(rig.tunnel->streams[0].destination, SocksAddr::domain("example.com", 80));
  EXPECT_TRUE(log.has(Level::kInfo,
                      "[example.com:80 完成] 来自 SOCKS5/TCP, 去往 hysteria_out [node-1], 流量: "
                      "↑5B ↓4B"));

  // Nothing moved either way: no completion line. An outbound failure: one warning.
  log.clear();
  // received accumulates across calls, so it is cleared before the next exchange.
  rig.tunnel->reply.clear();
  rig.tunnel->received.clear();
  rig.tunnel->node.clear();
  testing::run([&]() -> asio::awaitable<void> {
    auto [client, server] = co_await testing::tcp_pair();
    co_await (rig.dispatcher->dispatch_stream(std::make_unique<TcpStream>(std::move(server)),
                                              session_to(SocksAddr::domain("example.com", 80))) &&
              [&]() -> asio::awaitable<void> { (void)co_await converse(client, {}); }());
  }());
  // An exchange that moves no bytes either way produces no completion line.
  EXPECT_EQ(log.count_containing("完成"), 0u);

  // A failing tunnel yields exactly one warning carrying its error text, labelled TUN/TCP because
  // the session keeps the default inbound tag.
  rig.tunnel->fail = IoError::other("[node-2] TCP Fast Open 隧道请求发送失败: closed");
  testing::run([&]() -> asio::awaitable<void> {
    auto [client, server] = co_await testing::tcp_pair();
    co_await rig.dispatcher->dispatch_stream(std::make_unique<TcpStream>(std::move(server)),
                                             session_to(SocksAddr::domain("example.com", 80)));
  }());
  EXPECT_EQ(log.texts(Level::kWarn),
            std::vector<std::string>{"[example.com:80 失败] 来自 TUN/TCP, 去往 hysteria_out, 错误: "
                                     "[node-2] TCP Fast Open 隧道请求发送失败: closed"});
}

// Echoes everything until the client's end of stream, then closes.
asio::awaitable<void> echo_server(tcp::acceptor& acceptor) {
  // Reads the whole request before writing it back, then shuts down sending so the relay's
  // download side reaches end of stream.
  tcp::socket s = co_await acceptor.async_accept(asio::use_awaitable);
  auto data = co_await testing::read_to_end(s);
  co_await testing::write_all(s, data);
  s.shutdown(tcp::socket::shutdown_send);
}

TEST(StreamDispatch, DirectDialsAndRelaysWithTheSummary) {
  LogCapture log;
  Rig rig({cidr("Direct", "127.0.0.0/8"), keyword("Direct", "echo.test")});
  log.clear();  // the router's start line
  rig.resolve("echo.test", {ip("127.0.0.1")});
  testing::run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex, tcp::endpoint(testing::localhost(), 0));
    const std::uint16_t port = acceptor.local_endpoint().port();
    // 300 KiB, far above the rig's 8 KiB relay buffer, so the relay loops many times; the
    // summaries print it as 300.0KB.
    const auto payload = testing::random_bytes(300 * 1024);

    // Each destination gets a new TCP pair and a new accept on the same acceptor, and the
    // dispatch, the echo server and the client must all finish.
    for (SocksAddr destination :
         {SocksAddr(testing::localhost(), port), SocksAddr::domain("echo.test", port)}) {
      auto [client, server] = co_await testing::tcp_pair();
      std::vector<std::uint8_t> answer;
      co_await (rig.dispatcher->dispatch_stream(std::make_unique<TcpStream>(std::move(server)),
                                                session_to(destination, "http-proxy")) &&
                echo_server(acceptor) && [&]() -> asio::awaitable<void> {
                  answer = co_await converse(client, payload);
                }());
      EXPECT_TRUE(answer == payload);
    }
    EXPECT_EQ(log.texts(Level::kInfo).size(), 4u);  // two route lines, two summaries
    EXPECT_TRUE(log.has(Level::kInfo,
                        vorn::format("[127.0.0.1:{} 完成] 来自 HTTP/TCP, 去往 Direct, 流量: "
                                     "↑300.0KB ↓300.0KB",
                                     port)));
    // The domain's summary adds the address from the local DNS lookup before the traffic counts.
    EXPECT_TRUE(log.has(Level::kInfo,
                        vorn::format("[echo.test:{} 完成] 来自 HTTP/TCP, 去往 Direct, DNS 本地查询: "
                                     "127.0.0.1, 流量: ↑300.0KB ↓300.0KB",
                                     port)));
  }());
}

TEST(StreamDispatch, DirectDialFailureIsOneWarning) {
  LogCapture log;
  Rig rig({cidr("Direct", "127.0.0.0/8")});
  log.clear();  // the router's start line
  // The direct dial to a refusing port fails: one warning carries the dial error, and the client
  // sees its connection closed with no bytes.
  const std::uint16_t refused = testing::refused_port();
  testing::run([&]() -> asio::awaitable<void> {
    auto [client, server] = co_await testing::tcp_pair();
    co_await rig.dispatcher->dispatch_stream(std::make_unique<TcpStream>(std::move(server)),
                                             session_to(SocksAddr(testing::localhost(), refused)));
    auto rest = co_await testing::read_to_end(client);
    EXPECT_TRUE(rest.empty());
  }());
  EXPECT_EQ(log.texts(Level::kWarn),
            std::vector<std::string>{vorn::format(
                "[127.0.0.1:{} 失败] 来自 TUN/TCP, 去往 Direct, 错误: all attempts failed, last "
                "error: Connection refused",
                refused)});
}

// A ClientHello for example.com sent to a bare address: the name steers the route; the
// direct outbound still dials the address, the tunnel gets the name. Either way the bytes
// arrive unchanged.
TEST(StreamDispatch, SniffedNameRoutesButDirectDialsTheAddress) {
  const std::vector<std::uint8_t> hello(
      testing::client_hello_example_com,
      testing::client_hello_example_com + testing::client_hello_example_com_len);
  // The same run happens once with the keyword rule sending example.com Direct and once to the
  // tunnel, with sniffing on in both.
  for (const char* target : {"Direct", "hysteria_out"}) {
    SCOPED_TRACE(target);
    Rig rig({keyword(target, "example.com")}, false, std::string(kTunnelTag), /*sniff=*/true);
    testing::run([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      tcp::acceptor acceptor(ex, tcp::endpoint(testing::localhost(), 0));
      const std::uint16_t port = acceptor.local_endpoint().port();
      auto [client, server] = co_await testing::tcp_pair();
      std::vector<std::uint8_t> at_server;
      // Only the direct case has a connection to accept; otherwise the helper returns at once so
      // the && does not wait on it.
      auto direct_server = [&]() -> asio::awaitable<void> {
        if (std::string_view(target) != "Direct") co_return;
        tcp::socket s = co_await acceptor.async_accept(asio::use_awaitable);
        at_server = co_await testing::read_to_end(s);
      };
      co_await (rig.dispatcher->dispatch_stream(std::make_unique<TcpStream>(std::move(server)),
                                                session_to(SocksAddr(testing::localhost(), port))) &&
                direct_server() &&
                [&]() -> asio::awaitable<void> { (void)co_await converse(client, hello); }());
      if (std::string_view(target) == "Direct") {
        EXPECT_TRUE(at_server == hello);
      } else {
        EXPECT_TRUE(rig.tunnel->received == hello);
        // The tunnel gets the sniffed name, with the original port in place of the address.
        EXPECT_EQ(rig.tunnel->streams.at(0).destination, SocksAddr::domain("example.com", port));
      }
      // The route is cached under the sniffed name, not the dialed address.
      EXPECT_EQ(rig.dispatcher->router()->cached_route("example.com"), target);
    }());
  }
}

TEST(DatagramDispatch, OpensTheChosenOutboundsAssociation) {
  Rig rig({cidr("Direct", "127.0.0.0/8")});
  testing::run([&]() -> asio::awaitable<void> {
    auto direct = co_await rig.dispatcher->dispatch_datagram(
        session_to(SocksAddr(testing::localhost(), 5353)));
    CO_ASSERT_TRUE(direct);
    EXPECT_EQ(direct->outbound_tag, "Direct");
    EXPECT_TRUE(direct->datagram != nullptr);
    EXPECT_TRUE(direct->detail.empty());

    // The tunnel's node becomes the association's detail, and the tunnel sees the session stamped
    // with its tag.
    rig.tunnel->node = "node-7";
    auto tunnel = co_await rig.dispatcher->dispatch_datagram(
        session_to(SocksAddr::domain("example.com", 53)));
    CO_ASSERT_TRUE(tunnel);
    EXPECT_EQ(tunnel->outbound_tag, "hysteria_out");
    EXPECT_EQ(tunnel->detail, "node-7");
    CO_ASSERT_TRUE(rig.tunnel->datagrams.size() == 1u);
    EXPECT_EQ(rig.tunnel->datagrams[0].outbound_tag, "hysteria_out");

    // A refusal from the outbound keeps its kind, and its message gains a prefix naming the
    // outbound's tag.
    rig.tunnel->fail = IoError(IoErrorKind::kPermissionDenied, "UDP port 443 is not allowed");
    auto refused = co_await rig.dispatcher->dispatch_datagram(
        session_to(SocksAddr(ip("203.0.113.9"), 443)));
    CO_ASSERT_TRUE(!refused);
    EXPECT_EQ(refused.error().message(), "去往 hysteria_out: UDP port 443 is not allowed");
    EXPECT_EQ(refused.error().kind(), IoErrorKind::kPermissionDenied);
  }());
}

}  // namespace
}  // namespace brimlet
