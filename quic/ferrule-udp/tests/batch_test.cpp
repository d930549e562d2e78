// The fast datapath over loopback: batches of datagrams arrive whole, in order, from the
// right address, with and without segmentation offload.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace ferrule::udp
