// The fast datapath over loopback: batches of datagrams arrive whole, in order, from the
// right address, with and without segmentation offload.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "support/loopback.h"
#include "support/receive.h"

namespace ferrule::udp {
namespace {

using testing::Family;

std::vector<uint8_t> pattern(size_t len, uint8_t seed) {
  std::vector<uint8_t> v(len);
  for (size_t i = 0; i < len; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

struct BatchCase {
  const char* name;
  Family family;
  bool offload;  // GSO on the sender, GRO on the receiver
  size_t datagrams;
  size_t segment;
  size_t last;  // size of the last datagram
};

class BatchTest : public ::testing::TestWithParam<BatchCase> {};

TEST_P(BatchTest, DatagramsArriveWholeAndInOrder) {
  const BatchCase& c = GetParam();
  UdpSettings settings;
  settings.gso = settings.gro = c.offload;
  auto rx = testing::open_socket(c.family, AppleDatapath::Fast, settings);
  auto tx = testing::open_socket(c.family, AppleDatapath::Fast, settings);
  if (!rx || !tx) GTEST_SKIP() << "address family unavailable";

  std::vector<uint8_t> bytes;
  std::vector<std::vector<uint8_t>> expected;
  for (size_t i = 0; i < c.datagrams; ++i) {
    expected.push_back(pattern(i + 1 == c.datagrams ? c.last : c.segment, static_cast<uint8_t>(i)));
    bytes.insert(bytes.end(), expected.back().begin(), expected.back().end());
  }
  UdpTransmit t{.destination = rx->addr, .contents = bytes};
  if (c.datagrams > 1) t.segment_size = c.segment;

  auto sent = tx->state->send(t);
  ASSERT_TRUE(sent) << sent.error().to_string();
  EXPECT_EQ(*sent, c.datagrams);

  auto got = testing::receive_datagrams(*rx->state, c.datagrams);
  ASSERT_EQ(got.size(), c.datagrams);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].bytes, expected[i]) << "datagram " << i;
    EXPECT_EQ(got[i].info.addr, tx->addr);
  }
  if (c.offload && c.datagrams > 1 && tx->state->gso_enabled() && rx->state->gro_segments() > 1) {
    // One segmented send reaches a GRO socket on loopback as one coalesced message.
    EXPECT_EQ(got[0].info.stride, c.segment);
    EXPECT_EQ(got[0].info.len, c.segment * (c.datagrams - 1) + c.last);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Loopback, BatchTest,
    ::testing::Values(BatchCase{"V4One", Family::kV4, false, 1, 1200, 1200},
                      BatchCase{"V4Ten", Family::kV4, false, 10, 1200, 1200},
                      BatchCase{"V4ShortLast", Family::kV4, false, 3, 1200, 100},
                      BatchCase{"V4ThirtyTwo", Family::kV4, false, 32, 1200, 1200},
                      BatchCase{"V6ThirtyTwo", Family::kV6, false, 32, 1200, 777},
                      BatchCase{"V4OffloadTen", Family::kV4, true, 10, 1200, 1200},
                      BatchCase{"V4OffloadShortLast", Family::kV4, true, 32, 1200, 5},
                      BatchCase{"V6OffloadSeventeen", Family::kV6, true, 17, 1350, 1350}),
    [](const auto& info) { return std::string(info.param.name); });

// A kernel that refuses a segmented send gets the datagrams one by one instead. (Without UDP
// checksums the kernel cannot segment and answers EINVAL.)
TEST(Batch, FallsBackWhenTheKernelRefusesSegmentation) {
  auto rx = testing::open_socket(Family::kV4, AppleDatapath::Fast);
  auto tx = testing::open_socket(Family::kV4, AppleDatapath::Fast);
  ASSERT_TRUE(rx && tx);
  if (!tx->state->gso_enabled()) GTEST_SKIP() << "no UDP GSO in this kernel";
  int one = 1;
  ASSERT_EQ(setsockopt(tx->fd.get(), SOL_SOCKET, SO_NO_CHECK, &one, sizeof one), 0);
  std::vector<uint8_t> bytes = pattern(5 * 1000, 3);
  auto sent = tx->state->send(UdpTransmit{.destination = rx->addr, .contents = bytes, .segment_size = 1000});
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, 5u);
  auto got = testing::receive_datagrams(*rx->state, 5);
  ASSERT_EQ(got.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(got[i].bytes, std::vector<uint8_t>(bytes.begin() + i * 1000, bytes.begin() + (i + 1) * 1000));
  }
}

}  // namespace
}  // namespace ferrule::udp
