// The one-datagram datapath: ECN marks and local addresses travel through control messages.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "support/loopback.h"
#include "support/receive.h"

namespace ferrule::udp {
namespace {

using proto::EcnCodepoint;
using testing::Family;

proto::IpAddr ip(const char* text) {
  in6_addr a6;
  if (inet_pton(AF_INET6, text, &a6) == 1) {
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &a6, 16);
    return proto::IpAddr::v6(b);
  }
  in_addr a4;
  inet_pton(AF_INET, text, &a4);
  std::array<uint8_t, 4> b;
  std::memcpy(b.data(), &a4, 4);
  return proto::IpAddr::v4(b);
}

// One loopback exchange: the families of both ends, the ECN mark to send (nullopt sends none and
// expects none reported back), and the destination address the receiver must report.
struct MarkCase {
  const char* name;
  Family receiver;
  Family sender;
  std::optional<EcnCodepoint> ecn;
  const char* dst_ip;  // what the receiver reports as the datagram's destination
};

class SlowPathTest : public ::testing::TestWithParam<MarkCase> {};

TEST_P(SlowPathTest, ReportsEcnSourceAndDestination) {
  const MarkCase& c = GetParam();
  auto rx = testing::open_socket(c.receiver, AppleDatapath::Slow);
  auto tx = testing::open_socket(c.sender, AppleDatapath::Slow);
  // Skips rather than fails on hosts where one of the families cannot be bound.
  if (!rx || !tx) GTEST_SKIP() << "address family unavailable";
  proto::SocketAddr to = rx->addr;
  proto::SocketAddr from = tx->addr;
  if (c.receiver == Family::kDualStack && c.sender == Family::kV4) {
    to = proto::SocketAddr::v4({127, 0, 0, 1}, rx->addr.port());
    from = proto::SocketAddr::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1},
                                 tx->addr.port());
  }
  // A dual-stack sender's own address reads as ::1, but its datagram to an IPv4 receiver arrives
  // from 127.0.0.1.
  if (c.sender == Family::kDualStack && c.receiver == Family::kV4) {
    from = proto::SocketAddr::v4({127, 0, 0, 1}, tx->addr.port());
  }

  // A single 1200-byte datagram, so the receiver's len and stride must both be 1200.
  std::vector<uint8_t> bytes(1200, 0x5a);
  auto sent = tx->state->send(UdpTransmit{.destination = to, .ecn = c.ecn, .contents = bytes});
  ASSERT_TRUE(sent) << sent.error().to_string();
  // send reports how many datagrams went out, here exactly one.
  EXPECT_EQ(*sent, 1u);

  auto got = testing::receive_datagrams(*rx->state, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].bytes, bytes);
  const RecvInfo& info = got[0].info;
  EXPECT_EQ(info.addr, from) << info.debug_string();
  EXPECT_EQ(info.len, 1200u);
  EXPECT_EQ(info.stride, 1200u);
  EXPECT_EQ(info.ecn, c.ecn) << info.debug_string();
  // For the dual-stack receiver the destination comes back in mapped form, not as plain 127.0.0.1.
  EXPECT_EQ(info.dst_ip, ip(c.dst_ip)) << info.debug_string();
  // Only the presence of an interface index is checked, not its value.
  EXPECT_TRUE(info.interface_index.has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Loopback, SlowPathTest,
    ::testing::Values(
        MarkCase{"V4NotEct", Family::kV4, Family::kV4, std::nullopt, "127.0.0.1"},
        MarkCase{"V4Ect0", Family::kV4, Family::kV4, EcnCodepoint::kEct0, "127.0.0.1"},
        MarkCase{"V4Ect1", Family::kV4, Family::kV4, EcnCodepoint::kEct1, "127.0.0.1"},
        MarkCase{"V4Ce", Family::kV4, Family::kV4, EcnCodepoint::kCe, "127.0.0.1"},
        MarkCase{"V6Ect0", Family::kV6, Family::kV6, EcnCodepoint::kEct0, "::1"},
        MarkCase{"V6Ce", Family::kV6, Family::kV6, EcnCodepoint::kCe, "::1"},
        // IPv4 traffic on a dual-stack socket: mapped addresses, IP_TOS rather than TCLASS.
        MarkCase{"DualStackFromV4", Family::kDualStack, Family::kV4, EcnCodepoint::kEct0,
                 "::ffff:127.0.0.1"},
        MarkCase{"DualStackToV4", Family::kV4, Family::kDualStack, EcnCodepoint::kCe,
                 "127.0.0.1"}),
    [](const auto& info) { return std::string(info.param.name); });

// Sent from a wildcard-bound socket, the datagram leaves from the address the transmit names.
TEST(SlowPath, SendsFromTheGivenSourceAddress) {
  // The sender's socket family, the source address the transmit names, and the family the receiver
  // should see it arrive from.
  struct Case {
    Family sender;
    const char* src;
    proto::SocketAddr::Family seen;
  };
  for (const Case& c : {Case{Family::kV4, "127.0.0.2", proto::SocketAddr::Family::kV4},
                        Case{Family::kDualStack, "127.0.0.3", proto::SocketAddr::Family::kV4}}) {
    auto rx = testing::open_socket(Family::kV4, AppleDatapath::Slow);
    ASSERT_TRUE(rx);
    int fd = socket(c.sender == Family::kV4 ? AF_INET : AF_INET6, SOCK_DGRAM, 0);
    testing::OwnedFd owned(fd);
    if (c.sender == Family::kV4) {
      sockaddr_in any{};
      any.sin_family = AF_INET;
      ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    } else {
      int off = 0;
      // Clearing IPV6_V6ONLY lets the :: socket send to the IPv4 receiver.
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
      sockaddr_in6 any{};
      any.sin6_family = AF_INET6;
      if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) continue;  // no IPv6
    }
    // tx is declared after owned, so it is destroyed before the descriptor is closed at the end of
    // each iteration.
    auto tx = UdpSocketState::create(fd, AppleDatapath::Slow);
    ASSERT_TRUE(tx);
    std::vector<uint8_t> bytes(100, 1);
    ASSERT_TRUE((*tx)->send(UdpTransmit{.destination = rx->addr, .contents = bytes, .src_ip = ip(c.src)}));
    auto got = testing::receive_datagrams(*rx->state, 1);
    ASSERT_EQ(got.size(), 1u) << c.src;
    // Only the IP is compared; the sender's port is whatever the wildcard bind picked.
    EXPECT_EQ(got[0].info.addr.ip_addr(), ip(c.src));
  }
}

// The slow datapath sends one datagram per call: a transmit holding several gets its first
// one sent and the caller keeps the rest.
TEST(SlowPath, SendsOneDatagramOfASegmentedTransmit) {
  auto rx = testing::open_socket(Family::kV4, AppleDatapath::Slow);
  auto tx = testing::open_socket(Family::kV4, AppleDatapath::Slow);
  ASSERT_TRUE(rx && tx);
  // The slow datapath offers no segmentation offload: one segment per send.
  EXPECT_EQ(tx->state->max_gso_segments(), 1u);
  std::vector<uint8_t> bytes(2500);
  // Each byte holds the index of its 1200-byte segment: bytes 0–1199 are 0, 1200–2399 are 1,
  // 2400–2499 are 2.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i / 1200);
  UdpTransmit t{.destination = rx->addr, .contents = bytes, .segment_size = 1200};
  size_t total = 0;
  // Each send takes one datagram and after(1) drops it: 2500 bytes, then 1300, then 100, then 0,
  // so three sends.
  while (!t.contents.empty()) {
    auto sent = tx->state->send(t);
    ASSERT_TRUE(sent);
    ASSERT_EQ(*sent, 1u);
    t = t.after(*sent);
    ++total;
  }
  EXPECT_EQ(total, 3u);
  auto got = testing::receive_datagrams(*rx->state, 3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].bytes, std::vector<uint8_t>(1200, 0));
  EXPECT_EQ(got[1].bytes, std::vector<uint8_t>(1200, 1));
  // The last datagram is the 100-byte remainder, not a full segment.
  EXPECT_EQ(got[2].bytes, std::vector<uint8_t>(100, 2));
}

// A datagram longer than the receive buffer is dropped; the next one is delivered.
TEST(SlowPath, DropsTruncatedDatagrams) {
  auto rx = testing::open_socket(Family::kV4, AppleDatapath::Slow);
  auto tx = testing::open_socket(Family::kV4, AppleDatapath::Slow);
  ASSERT_TRUE(rx && tx);
  std::vector<uint8_t> big(3000, 7), small(500, 8);
  ASSERT_TRUE(tx->state->send(UdpTransmit{.destination = rx->addr, .contents = big}));
  ASSERT_TRUE(tx->state->send(UdpTransmit{.destination = rx->addr, .contents = small}));
  // A 1500-byte buffer cannot hold the 3000-byte datagram; asking for just one datagram passes
  // only if the first one delivered is the small one.
  auto got = testing::receive_datagrams(*rx->state, 1, 1500);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].bytes, small);
}

}  // namespace
}  // namespace ferrule::udp
