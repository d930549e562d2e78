// A socket whose send buffer fills part way through a batch. On plain loopback the kernel
// frees a datagram's buffer space as it sends it, so the test holds datagrams back with a slow
// queueing discipline on the loopback device of a network namespace of its own.
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>

#include <cstdlib>

#include "support/loopback.h"
#include "support/receive.h"

namespace ferrule::udp {
namespace {

using testing::Family;

class PartialSend : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test runs in its own process, so the namespace ends with it.
    if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "cannot create a network namespace";
    ASSERT_EQ(std::system("ip link set lo up"), 0);
    ASSERT_EQ(std::system("tc qdisc add dev lo root tbf rate 8mbit burst 2000 limit 1000000"), 0);
  }

  static std::optional<testing::Socket> sender(bool gso) {
    UdpSettings settings;
    settings.gso = gso;
    auto tx = testing::open_socket(Family::kV4, AppleDatapath::Fast, settings);
    if (!tx) return tx;
    int tiny = 1;  // the kernel raises it to its minimum: a couple of datagrams
    setsockopt(tx->fd.get(), SOL_SOCKET, SO_SNDBUF, &tiny, sizeof tiny);
    return tx;
  }

  static bool wait_writable(int fd) {
    pollfd p{fd, POLLOUT, 0};
    return poll(&p, 1, 10000) == 1;
  }

  static std::vector<uint8_t> numbered(size_t datagrams, size_t size) {
    std::vector<uint8_t> bytes(datagrams * size);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i / size + i);
    return bytes;
  }

  static void expect_received(UdpSocketState& rx, const std::vector<uint8_t>& bytes,
                              size_t size) {
    auto got = testing::receive_datagrams(rx, bytes.size() / size);
    ASSERT_EQ(got.size(), bytes.size() / size);
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].bytes, std::vector<uint8_t>(bytes.begin() + i * size,
                                                   bytes.begin() + (i + 1) * size))
          << "datagram " << i;
    }
  }
};

TEST_F(PartialSend, KeepsTheUnsentDatagramsForTheNextTry) {
  auto rx = testing::open_socket(Family::kV4, AppleDatapath::Fast);
  auto tx = sender(false);
  ASSERT_TRUE(rx && tx);
  std::vector<uint8_t> bytes = numbered(32, 1200);
  UdpTransmit t{.destination = rx->addr, .contents = bytes, .segment_size = 1200};

  bool partial = false;
  while (!t.contents.empty()) {
    auto sent = tx->state->send(t);
    if (!sent) {
      ASSERT_TRUE(sent.error().is_would_block()) << sent.error().to_string();
      ASSERT_TRUE(wait_writable(tx->fd.get()));
      continue;
    }
    ASSERT_GE(*sent, 1u);
    partial = partial || *sent < t.num_datagrams();
    t = t.after(*sent);
  }
  EXPECT_TRUE(partial);
  expect_received(*rx->state, bytes, 1200);
}

TEST_F(PartialSend, FullSocketIsWouldBlockForASegmentedSend) {
  auto rx = testing::open_socket(Family::kV4, AppleDatapath::Fast);
  auto tx = sender(true);
  ASSERT_TRUE(rx && tx);
  if (!tx->state->gso_enabled()) GTEST_SKIP() << "no UDP GSO in this kernel";
  std::vector<uint8_t> bytes = numbered(20, 1000);
  UdpTransmit first{.destination = rx->addr, .contents = std::span(bytes).first(10000),
                    .segment_size = 1000};
  UdpTransmit second = first;
  second.contents = std::span(bytes).subspan(10000);

  auto sent = tx->state->send(first);
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, 10u);
  auto blocked = tx->state->send(second);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().is_would_block()) << blocked.error().to_string();
  ASSERT_TRUE(wait_writable(tx->fd.get()));
  sent = tx->state->send(second);
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, 10u);
  expect_received(*rx->state, bytes, 1000);
}

}  // namespace
}  // namespace ferrule::udp
