/*
 * Checks the outbound UDP halves produced by split(): a StdOutboundDatagram over a plain socket,
 * and a DomainAssociatedOutboundDatagram that resolves its domain through a DnsClient. Each is
 * exchanged with real loopback sockets, and unmap_ipv4 is checked on its own. Each scenario is a
 * coroutine handed to testing::run, which drives it to the end. The helpers send and receive text,
 * and table_resolver gives a DnsClient fixed answers.
 */
#include "brimlet/proxy/datagram.h"

#include <gtest/gtest.h>

#include <asio/this_coro.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/use_awaitable.hpp>
#include <array>
#include <string>

#include "brimlet/dns_client.h"
#include "support/coro.h"

namespace brimlet {
namespace {

using asio::ip::udp;
using testing::loopback_udp;

// The span borrows the string's bytes. For a temporary such as bytes("ping") inside a co_await,
// the string lives to the end of that full expression, across the suspension.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Datagrams are read into a 256-byte buffer; the sender is passed out only when asked for.
asio::awaitable<std::string> receive_text(udp::socket& s, udp::endpoint* from = nullptr) {
  std::array<char, 256> buf{};
  udp::endpoint sender;
  std::size_t n = co_await s.async_receive_from(asio::buffer(buf), sender, asio::use_awaitable);
  if (from) *from = sender;
  co_return std::string(buf.data(), n);
}

// text is taken by value, so its buffer stays alive in the coroutine frame while the send is
// pending.
asio::awaitable<void> send_text(udp::socket& s, std::string text, udp::endpoint to) {
  co_await s.async_send_to(asio::buffer(text), to, asio::use_awaitable);
}

// A resolver that knows a fixed table and never asks the machine's resolver.
std::shared_ptr<DnsClient> table_resolver(
    std::map<std::string, std::vector<asio::ip::address>> table) {
  DnsClient::Settings s;
  s.system_resolver = [table](const std::string& host)
      -> vorn::Result<std::vector<asio::ip::address>, std::string> {
    auto it = table.find(host);
    // Unknown hosts fail with a fixed text, which the later tests expect to find inside the
    // client's own messages.
    if (it == table.end()) return vorn::err(std::string("Name or service not known"));
    return it->second;
  };
  return std::make_shared<DnsClient>(std::move(s));
}

TEST(UnmapIpv4, EmbeddedIpv4BecomesIpv4) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"::ffff:1.2.3.4", "1.2.3.4"}, {"::1.2.3.4", "1.2.3.4"}, {"::1", "::1"},
      {"::", "::"},                  {"2001:db8::1", "2001:db8::1"}, {"10.0.0.1", "10.0.0.1"},
  };
  for (const auto& c : cases) {
    SocketAddr a(asio::ip::make_address(c.in), 53);
    EXPECT_EQ(unmap_ipv4(a), SocketAddr(asio::ip::make_address(c.out), 53)) << c.in;
  }
}

// Sends "reply" from `replier` to `to` and gives what the receiving half reports.
asio::awaitable<IoResult<OutboundDatagramRecvHalf::Received>> reply_through(
    OutboundDatagramRecvHalf& recv, udp::socket& replier, udp::endpoint to) {
  co_await send_text(replier, "reply", to);
  // A 3-byte buffer for the 5-byte "reply", so the result shows truncation.
  std::vector<std::uint8_t> buf(3);
  co_return co_await recv.recv_from(buf);
}

asio::awaitable<void> refuses_domain_targets_and_relays_ip_ones() {
  auto ex = co_await asio::this_coro::executor;
  udp::socket peer = loopback_udp(ex);
  const SocketAddr peer_addr(peer.local_endpoint());
  auto halves = split(std::make_unique<StdOutboundDatagram>(loopback_udp(ex)));

  const SocksAddr domain = SocksAddr::domain("example.org", 53);
  // The refusal comes before anything is sent: the peer's first datagram is the later "ping".
  auto refused = co_await halves.send->send_to(bytes("lost"), domain);
  CO_ASSERT_TRUE(!refused);
  // The message carries the domain in SocksAddr's host:port form.
  EXPECT_EQ(refused.error().message(), "unexpected domain address example.org:53");
  EXPECT_EQ(refused.error().kind(), IoErrorKind::kOther);

  auto sent = co_await halves.send->send_to(bytes("ping"), SocksAddr(peer_addr));
  CO_ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, 4u);
  udp::endpoint from;
  std::string first = co_await receive_text(peer, &from);
  EXPECT_EQ(first, "ping");  // "lost" never left
}

TEST(StdOutboundDatagram, RefusesDomainTargetsAndRelaysIpOnes) {
  testing::run(refuses_domain_targets_and_relays_ip_ones());
}

asio::awaitable<void> receives_after_the_sending_half_closed() {
  auto ex = co_await asio::this_coro::executor;
  udp::socket peer = loopback_udp(ex);
  udp::socket own = loopback_udp(ex);
  const udp::endpoint own_addr = own.local_endpoint();
  auto halves = split(std::make_unique<StdOutboundDatagram>(std::move(own)));
  // Closing the sending half leaves the receiving half able to receive.
  auto closed = co_await halves.send->close();
  CO_ASSERT_TRUE(closed);
  auto got = co_await reply_through(*halves.recv, peer, own_addr);
  CO_ASSERT_TRUE(got);
  EXPECT_EQ(got->size, 3u);  // cut to the buffer
  EXPECT_EQ(got->from, SocksAddr(peer.local_endpoint()));
}

TEST(StdOutboundDatagram, ReceivesAfterTheSendingHalfClosed) {
  testing::run(receives_after_the_sending_half_closed());
}

TEST(StdOutboundDatagram, ReportsMappedSenderAsIpv4) {
  testing::run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    udp::socket dual(ex);
    std::error_code ec;
    dual.open(udp::v6(), ec);
    if (!ec) dual.set_option(asio::ip::v6_only(false), ec);
    if (!ec) dual.bind(udp::endpoint(udp::v6(), 0), ec);
    // A host without dual-stack support fails the test with the reason instead of skipping it.
    if (ec) {
      ADD_FAILURE() << "no dual-stack socket: " << ec.message();
      co_return;
    }
    const std::uint16_t port = dual.local_endpoint().port();
    auto halves = split(std::make_unique<StdOutboundDatagram>(std::move(dual)));
    udp::socket peer = loopback_udp(ex);
    co_await send_text(peer, "hi", udp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    std::vector<std::uint8_t> buf(16);
    auto got = co_await halves.recv->recv_from(buf);
    CO_ASSERT_TRUE(got);
    EXPECT_EQ(got->from, SocksAddr(SocketAddr(peer.local_endpoint())));
  }());
}

asio::awaitable<void> reports_the_domain_only_for_its_own_addresses() {
  auto ex = co_await asio::this_coro::executor;
  udp::socket server = loopback_udp(ex);
  udp::socket stranger = loopback_udp(ex);
  const std::uint16_t port = server.local_endpoint().port();
  auto resolver = table_resolver({{"peer.test", {asio::ip::make_address("127.0.0.1")}}});
  // The session's own flow: peer.test at the server's port, resolved through the table to
  // 127.0.0.1.
  const SocksAddr flow = SocksAddr::domain("peer.test", port);
  const SocketAddr source(asio::ip::make_address("10.0.0.2"), 5353);
  auto halves = split(std::make_unique<DomainAssociatedOutboundDatagram>(loopback_udp(ex), source,
                                                                         flow, resolver));

  auto sent = co_await halves.send->send_to(bytes("query"), flow);
  CO_ASSERT_TRUE(sent);
  udp::endpoint client;
  std::string query = co_await receive_text(server, &client);
  EXPECT_EQ(query, "query");

  auto reply = co_await reply_through(*halves.recv, server, client);
  CO_ASSERT_TRUE(reply);
  // A reply from the address the flow resolved to is reported as the flow's domain, not the
  // server's IP.
  EXPECT_EQ(reply->from, flow);

  // A second destination's datagram keeps its real sender.
  auto other = co_await reply_through(*halves.recv, stranger, client);
  CO_ASSERT_TRUE(other);
  EXPECT_EQ(other->from, SocksAddr(SocketAddr(stranger.local_endpoint())));
}

TEST(DomainAssociatedOutboundDatagram, ReportsTheDomainOnlyForItsOwnAddresses) {
  testing::run(reports_the_domain_only_for_its_own_addresses());
}

TEST(DomainAssociatedOutboundDatagram, FailsWithoutAnAddressOfTheSourceFamily) {
  testing::run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto resolver = table_resolver({{"v4only.test", {asio::ip::make_address("127.0.0.1")}},
                                    {"v6only.test", {asio::ip::make_address("2001:db8::1")}}});
    const SocksAddr flow = SocksAddr::domain("v4only.test", 53);
    auto halves = split(std::make_unique<DomainAssociatedOutboundDatagram>(
        loopback_udp(ex), SocketAddr(asio::ip::make_address("fd00::2"), 5353), flow, resolver));

    auto no_family = co_await halves.send->send_to(bytes("q"), flow);
    CO_ASSERT_TRUE(!no_family);
    // Having no address of the source's family is an invalid-input error.
    EXPECT_EQ(no_family.error().kind(), IoErrorKind::kInvalidInput);
    EXPECT_EQ(no_family.error().message(), "could not resolve to any address");

    // Direct lookups keep IPv4 answers only.
    auto v6 = co_await halves.send->send_to(bytes("q"), SocksAddr::domain("v6only.test", 53));
    CO_ASSERT_TRUE(!v6);
    // Other domains go through the direct lookup, whose error is wrapped in "lookup ... failed: ".
    EXPECT_EQ(v6.error().message(),
              "lookup v6only.test failed: direct dns could not resolve v6only.test to any address");

    auto unknown = co_await halves.send->send_to(bytes("q"), SocksAddr::domain("nx.test", 53));
    CO_ASSERT_TRUE(!unknown);
    // The resolver's own text ends the message.
    EXPECT_EQ(unknown.error().message(),
              "lookup nx.test failed: direct dns resolve nx.test failed: Name or service not known");
  }());
}

}  // namespace
}  // namespace brimlet
