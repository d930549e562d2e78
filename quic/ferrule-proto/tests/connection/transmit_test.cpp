// Transmit scheduling: coalescing, padding, gates and batches.
#include "harness.h"

namespace ferrule::proto::test {
namespace {

TEST(Transmit, ClientFirstFlightIsOneInitialPaddedTo1200) {
  Harness h;
  h.queue_crypto(SpaceId::kInitial, 300);
  auto out = h.transmit_once();
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 1u);
  const Datagram& d = (*out)[0];
  EXPECT_EQ(d.size(), 1200u);
  ASSERT_EQ(d.packets.size(), 1u);
  EXPECT_EQ(d.packets[0].space, SpaceId::kInitial);
  const auto* crypto = d.packets[0].first<frame::Crypto>();
  ASSERT_NE(crypto, nullptr);
  EXPECT_EQ(crypto->offset, 0u);
  EXPECT_EQ(crypto->data.size(), 300u);
  EXPECT_EQ(h.last_transmit->destination, Harness::kRemote);
  EXPECT_EQ(h.last_transmit->ecn, EcnCodepoint::kEct0);
  EXPECT_FALSE(h.last_transmit->segment_size.has_value());
  EXPECT_FALSE(h.transmit_once());
}

}  // namespace
}  // namespace ferrule::proto::test
