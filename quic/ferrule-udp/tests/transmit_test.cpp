// What is left of a transmit after a partial send, and the socket facts callers size by.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>
#include <fstream>

#include "support/loopback.h"

namespace ferrule::udp {
namespace {

// after(n) skips n whole segments of 2500 bytes cut at 1200: skipping 1 leaves 1300 bytes in two
// datagrams, 2 leaves 100 in one; skipping all 3 leaves 0 bytes yet still counts one datagram, and
// without a segment size the whole buffer is one datagram.
TEST(UdpTransmit, AfterSkipsWholeDatagrams) {
  std::vector<uint8_t> bytes(2500);
  struct Case {
    std::optional<size_t> segment;
    size_t skip;
    size_t left_bytes;
    size_t left_datagrams;
  };
  for (const Case& c : {Case{1200, 0, 2500, 3}, Case{1200, 1, 1300, 2}, Case{1200, 2, 100, 1},
                        Case{1200, 3, 0, 1}, Case{std::nullopt, 1, 0, 1}}) {
    UdpTransmit t{.contents = bytes, .segment_size = c.segment};
    UdpTransmit rest = t.after(c.skip);
    EXPECT_EQ(rest.contents.size(), c.left_bytes) << c.skip;
    // The rest points into the same buffer at offset 2500 minus what is left, so after slices
    // instead of copying.
    EXPECT_EQ(rest.contents.data(), bytes.data() + (2500 - c.left_bytes));
    EXPECT_EQ(rest.num_datagrams(), c.left_datagrams) << c.skip;
  }
}

TEST(UdpTransmit, FromProtocolTransmitTakesItsBytes) {
  std::vector<uint8_t> buffer(4000);
  proto::Transmit t{.destination = proto::SocketAddr::v4({10, 0, 0, 1}, 443),
                    .ecn = proto::EcnCodepoint::kEct0,
                    .size = 2400,
                    .segment_size = 1200,
                    .src_ip = std::nullopt};
  // from takes the first size bytes of the buffer (2400 of 4000) and cuts them by segment_size:
  // 2400 / 1200 = 2 datagrams.
  UdpTransmit u = UdpTransmit::from(t, buffer);
  EXPECT_EQ(u.contents.size(), 2400u);
  EXPECT_EQ(u.num_datagrams(), 2u);
  EXPECT_EQ(u.destination, t.destination);
  EXPECT_EQ(u.ecn, t.ecn);
}

// Fast offers 32 segments per send, Slow one; neither may fragment, and dual stack counts as IPv6.
TEST(UdpSocketState, FactsOfEachDatapath) {
  struct Case {
    testing::Family family;
    AppleDatapath datapath;
    size_t max_gso_segments;
  };
  for (const Case& c : {Case{testing::Family::kV4, AppleDatapath::Fast, 32},
                        Case{testing::Family::kV4, AppleDatapath::Slow, 1},
                        Case{testing::Family::kDualStack, AppleDatapath::Fast, 32},
                        Case{testing::Family::kV6, AppleDatapath::Slow, 1}}) {
    auto s = testing::open_socket(c.family, c.datapath);
    // Skips a family this host cannot bind.
    if (!s) continue;  // no IPv6 here
    EXPECT_EQ(s->state->max_gso_segments(), c.max_gso_segments);
    EXPECT_FALSE(s->state->may_fragment());
    if (c.datapath == AppleDatapath::Slow) {
      EXPECT_EQ(s->state->gro_segments(), 1u);
    }
    EXPECT_EQ(s->state->is_ipv6(), c.family != testing::Family::kV4);
    if (c.datapath == AppleDatapath::Fast) {
      // A process that may go past the system's limit does; anyone else gets up to it.
      int limit = kFastReceiveBuffer;
      testing::OwnedFd probe(socket(AF_INET, SOCK_DGRAM, 0));
      // SO_RCVBUFFORCE succeeds only for a process allowed to exceed the limit; otherwise the
      // kernel caps SO_RCVBUF at rmem_max, so that becomes the expected floor.
      if (setsockopt(probe.get(), SOL_SOCKET, SO_RCVBUFFORCE, &limit, sizeof limit) != 0) {
        std::ifstream("/proc/sys/net/core/rmem_max") >> limit;
      }
      int rcvbuf = 0;
      socklen_t rcvbuf_len = sizeof rcvbuf;
      ASSERT_EQ(getsockopt(s->fd.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, &rcvbuf_len), 0);
      // Linux reports SO_RCVBUF as double the size set, so a lower bound holds whichever limit
      // applied.
      EXPECT_GE(rcvbuf, std::min(limit, kFastReceiveBuffer));
    }
    int pmtu = 0;
    socklen_t len = sizeof pmtu;
    if (c.family == testing::Family::kV6) {
      // Probe mode sets Don't Fragment but ignores the kernel's path MTU; dual-stack sockets take
      // the IPv4 branch below.
      ASSERT_EQ(getsockopt(s->fd.get(), IPPROTO_IPV6, IPV6_MTU_DISCOVER, &pmtu, &len), 0);
      EXPECT_EQ(pmtu, IPV6_PMTUDISC_PROBE);
    } else {
      ASSERT_EQ(getsockopt(s->fd.get(), IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, &len), 0);
      EXPECT_EQ(pmtu, IP_PMTUDISC_PROBE);
    }
  }
}

TEST(UdpSocketState, RefusesANonUdpSocket) {
  // A Unix datagram socket is not UDP, so create must fail.
  testing::OwnedFd fd(socket(AF_UNIX, SOCK_DGRAM, 0));
  auto s = UdpSocketState::create(fd.get(), AppleDatapath::Fast);
  EXPECT_FALSE(s);
}

}  // namespace
}  // namespace ferrule::udp
