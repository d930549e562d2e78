// ACK processing and loss detection.
#include "harness.h"

namespace ferrule::proto::test {
namespace {

Options established() {
  Options o;
  o.handshake_keys = true;
  o.one_rtt_keys = true;
  o.established = true;
  return o;
}

// Sends `n` Data packets of stream data, one per call; returns their numbers.
std::vector<uint64_t> send_data_packets(Harness& h, size_t n) {
  std::vector<uint64_t> pns;
  h.streams->add(StreamId(0), n * 1000);
  for (size_t i = 0; i < n; ++i) {
    auto out = h.transmit_once(1);
    EXPECT_TRUE(out);
    if (!out) break;
    pns.push_back((*out)[0].packets.back().pn);
  }
  return pns;
}

TEST(LossRecovery, AckOfSentPacketsReleasesInFlightAndSamplesRtt) {
  Harness h(established());
  auto pns = send_data_packets(h, 3);
  ASSERT_EQ(pns.size(), 3u);
  EXPECT_GT(h.conn->path().in_flight.bytes, 0u);
  h.advance(50ms);
  ASSERT_TRUE(h.ack(SpaceId::kData, ranges_of({{pns.front(), pns.back() + 1}})));
  EXPECT_EQ(h.conn->path().in_flight.bytes, 0u);
  EXPECT_EQ(h.conn->path().rtt.get(), 50ms);
  EXPECT_EQ(h.controller->count("on_ack"), 3u);
  EXPECT_EQ(h.controller->count("on_end_acks"), 1u);
}

}  // namespace
}  // namespace ferrule::proto::test
