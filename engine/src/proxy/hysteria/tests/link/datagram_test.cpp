// UDP over the tunnel: associations through a test node to a loopback echo, DNS associations
// that close after their answer, the port-443 rule, and datagrams that do not fit.
#include <gtest/gtest.h>

#include "outbound.h"
#include "stream_udp.h"
#include "support/tunnel_fixture.h"
#include "vorn/async/time.h"

namespace brimlet::hysteria {
namespace {

using namespace testing;

// Only the network, destination and inbound tag are set; every other field keeps its default.
Session udp_session(SocksAddr destination) {
  Session s;
  s.network = Network::kUdp;
  s.destination = std::move(destination);
  s.inbound_tag = "tun";
  return s;
}

// A repeatable pattern, seed + 7·i truncated to a byte: for example, seed 100 gives 100, 107, 114,
// and so on. Each size uses its own seed, so an echo of an earlier frame would not compare equal.
std::vector<std::uint8_t> bytes_of(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7);
  return out;
}

// A connected client with its tunnel outbound, for a body that uses both.
template <class Body>
void with_outbound(vorn::peers::NodeOptions o, TunnelClientSettings s, Body body) {
  // The node is started outside the coroutine and outlives it. The body runs between the client's
  // connection and its shutdown.
  auto node = start_node(std::move(o));
  run([](vorn::peers::NodeServer& node, TunnelClientSettings s, Body body) -> asio::awaitable<void> {
    auto client = co_await connected_client(tunnel_settings(node), std::move(s));
    CO_ASSERT_TRUE(client != nullptr);
    auto outbound = client->outbound("hysteria_out", {});
    co_await body(*outbound, node);
    co_await client->shutdown();
  }(*node, std::move(s), std::move(body)));
}

TEST(Datagram, EchoThroughTheNodeWithTruncationAndOversizedSends) {
  LogCapture log;
  with_outbound({}, test_settings(), [](OutboundHandler& out, vorn::peers::NodeServer& node) -> asio::awaitable<void> {
    // The echo listens on loopback, reached through the node as its destination.
    UdpEcho echo(co_await asio::this_coro::executor);
    const SocksAddr dest(asio::ip::make_address("127.0.0.1"), echo.port());
    auto opened = co_await out.handle_datagram(udp_session(dest), nullptr);
    CO_ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->detail, "");
    // Splitting gives separate send and receive halves that the body uses independently.
    DatagramHalves halves = opened->datagram->split();

    struct Case {
      std::size_t send, buffer, expect;
    };
    // Sizes 0, small, a whole MTU read into a small buffer (the rest of it skipped, the next
    // frame read whole), and the largest an IPv4 datagram can carry to the echo.
    const Case cases[] = {{0, 64, 0}, {100, 2048, 100}, {1500, 512, 512}, {300, 2048, 300}, {65507, 65535, 65507}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.send);
      const auto payload = bytes_of(c.send, static_cast<std::uint8_t>(c.send));
      auto sent = co_await halves.send->send_to(payload, dest);
      CO_ASSERT_TRUE(sent.has_value());
      EXPECT_EQ(*sent, c.send);
      std::vector<std::uint8_t> buf(c.buffer);
      // The 5 s limit turns a lost datagram into a test failure instead of a hang; got is empty on
      // timeout.
      auto got = co_await vorn::async::timeout(5s, halves.recv->recv_from(buf));
      CO_ASSERT_TRUE(got && got->has_value());
      EXPECT_EQ((*got)->size, c.expect);
      EXPECT_EQ((*got)->from, dest);
      EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + c.expect, payload.begin()));
    }

    // One over the length field: refused, nothing written, the association goes on.
    auto refused = co_await halves.send->send_to(bytes_of(65536, 1), dest);
    CO_ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), IoErrorKind::kInvalidInput);
    EXPECT_EQ(refused.error().message(), "UDP 数据报过大 (65536 字节, 上限 65535)");
    auto again = co_await halves.send->send_to(bytes_of(10, 9), dest);
    CO_ASSERT_TRUE(again.has_value());
    std::vector<std::uint8_t> buf(64);
    auto got = co_await vorn::async::timeout(5s, halves.recv->recv_from(buf));
    CO_ASSERT_TRUE(got && got->has_value());
    EXPECT_EQ((*got)->size, 10u);

    // A second close succeeds as well, but a send after closing fails with the closed-stream
    // error.
    CO_ASSERT_TRUE((co_await halves.send->close()).has_value());
    EXPECT_TRUE((co_await halves.send->close()).has_value());  // closing twice is fine
    auto closed = co_await halves.send->send_to(bytes_of(1, 1), dest);
    CO_ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error().message(), "udp stream already closed");
    // The node recorded the association as a UDP tunnel to the echo's address.
    CO_ASSERT_TRUE(co_await eventually([&] { return !node.tunnels().empty(); }));
    EXPECT_EQ(node.tunnels().front().kind, vorn::peers::TunnelRecord::Kind::kUdp);
    EXPECT_EQ(node.tunnels().front().address, dest.to_string());
  });
}

// A DNS association answers once: then the receive half reports its end and the send half a
// closed stream.
TEST(Datagram, DnsAssociationsCloseAfterTheAnswer) {
  LogCapture log;
  vorn::peers::NodeOptions o;
  // The node resolves this name to loopback, where the echo listens.
  o.hosts["resolver.doh.test"] = "127.0.0.1";
  TunnelClientSettings s = test_settings();
  // This setting, together with the name under doh.test, is what makes the association act as a
  // DNS one here.
  s.doh_hosts = {"doh.test"};
  with_outbound(o, s, [](OutboundHandler& out, vorn::peers::NodeServer&) -> asio::awaitable<void> {
    UdpEcho echo(co_await asio::this_coro::executor);
    const SocksAddr dest = SocksAddr::domain("resolver.doh.test", echo.port());
    auto opened = co_await out.handle_datagram(udp_session(dest), nullptr);
    CO_ASSERT_TRUE(opened.has_value());
    DatagramHalves halves = opened->datagram->split();
    CO_ASSERT_TRUE((co_await halves.send->send_to(bytes_of(40, 3), dest)).has_value());
    std::vector<std::uint8_t> buf(512);
    auto first = co_await vorn::async::timeout(5s, halves.recv->recv_from(buf));
    CO_ASSERT_TRUE(first && first->has_value());
    EXPECT_EQ((*first)->size, 40u);
    EXPECT_EQ((*first)->from, dest);
    // No timeout is needed: once the single answer has arrived, the next receive fails with
    // UnexpectedEof instead of waiting.
    auto second = co_await halves.recv->recv_from(buf);
    CO_ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().kind(), IoErrorKind::kUnexpectedEof);
    EXPECT_EQ(second.error().message(), "DNS response already received");
    auto more = co_await halves.send->send_to(bytes_of(4, 1), dest);
    CO_ASSERT_FALSE(more.has_value());
    EXPECT_EQ(more.error().message(), "udp stream already closed");
  });
}

TEST(Datagram, Port443IsOnlyForPublicDnsServices) {
  LogCapture log;
  struct Case {
    SocksAddr dest;
    bool allowed;
  };
  const auto ip = [](const char* text) { return asio::ip::make_address(text); };
  // On port 443 only listed resolver addresses and names pass: the IPv6 address is refused, a
  // subdomain of dns.google passes but "notdns.google" does not, and domain text that spells a
  // resolver's address passes. Port 53 shows that other ports are not limited.
  const Case cases[] = {
      {SocksAddr(ip("8.8.8.8"), 443), true},
      {SocksAddr(ip("223.6.6.6"), 443), true},
      {SocksAddr(ip("203.0.113.9"), 443), false},
      {SocksAddr(ip("2001:4860:4860::8888"), 443), false},  // never an IPv6 resolver
      {SocksAddr::domain("dns.google", 443), true},
      {SocksAddr::domain("x.dns.google", 443), true},
      {SocksAddr::domain("notdns.google", 443), false},
      {SocksAddr::domain("1.1.1.1", 443), true},  // a domain text that is a resolver's address
      {SocksAddr::domain("cdn.vornvpn.com.example", 443), true},  // holds the exempt host
      {SocksAddr::domain("video.example", 443), false},
      {SocksAddr(ip("203.0.113.9"), 53), true},  // other ports are not limited
  };
  // Capturing by reference is fine here, since run returns only after the body has finished with
  // cases.
  with_outbound({}, test_settings(), [&](OutboundHandler& out, vorn::peers::NodeServer&) -> asio::awaitable<void> {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.dest.to_string());
      auto opened = co_await out.handle_datagram(udp_session(c.dest), nullptr);
      EXPECT_EQ(opened.has_value(), c.allowed);
      // Only the refused cases have an error to check; it must be PermissionDenied with this
      // message.
      if (!c.allowed && !opened) {
        EXPECT_EQ(opened.error().kind(), IoErrorKind::kPermissionDenied);
        EXPECT_EQ(opened.error().message(), "UDP port 443 is not allowed");
      }
    }
  });
  // Each refusal is logged with the refused address and port.
  EXPECT_TRUE(log.contains("[INFO] [Hysteria] 拒绝 UDP 443: 203.0.113.9:443"));
}

TEST(Datagram, WellKnownResolvers) {
  EXPECT_TRUE(datagram::is_well_known_dns(asio::ip::make_address("1.0.0.1")));
  EXPECT_TRUE(datagram::is_well_known_dns(asio::ip::make_address("114.114.115.115")));
  EXPECT_FALSE(datagram::is_well_known_dns(asio::ip::make_address("8.8.8.9")));
  EXPECT_FALSE(datagram::is_well_known_dns(asio::ip::make_address("::ffff:8.8.8.8")));
  const std::vector<std::string> hosts = {"dns.google"};
  EXPECT_TRUE(datagram::is_well_known_dns_domain("dns.google", hosts));
  // A domain matches a host or any name under it at a dot boundary, so "xdns.google" and the
  // parent "google" do not match.
  EXPECT_TRUE(datagram::is_well_known_dns_domain("a.b.dns.google", hosts));
  EXPECT_FALSE(datagram::is_well_known_dns_domain("xdns.google", hosts));
  EXPECT_FALSE(datagram::is_well_known_dns_domain("google", hosts));
}

}  // namespace
}  // namespace brimlet::hysteria
