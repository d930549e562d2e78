// ACK processing and loss detection.
#include "support/capture_logger.h"
#include "harness.h"

namespace ferrule::proto::test {
namespace {

// Sends `n` Data packets of stream data, one per call and `gap` apart; their numbers.
std::vector<uint64_t> send_data_packets(Harness& h, size_t n, Duration gap = 1ms) {
  std::vector<uint64_t> pns;
  h.streams->add(StreamId(0), n * 1100);
  for (size_t i = 0; i < n; ++i) {
    if (i) h.advance(gap);
    auto out = h.transmit_once(1);
    EXPECT_TRUE(out);
    if (!out) break;
    pns.push_back((*out)[0].packets.back().pn);
  }
  return pns;
}

std::vector<uint64_t> lost_offsets_starts(const Harness& h) {
  std::vector<uint64_t> v;
  for (const StreamMeta& m : h.streams->lost) v.push_back(m.offsets.start);
  return v;
}

TEST(LossRecovery, AckReleasesInFlightAndSamplesRtt) {
  Harness h(established());
  auto pns = send_data_packets(h, 3);
  ASSERT_EQ(pns.size(), 3u);
  EXPECT_EQ(pns[1], pns[0] + 1);
  EXPECT_GT(h.conn->path().in_flight.bytes, 0u);
  h.advance(50ms);
  ASSERT_TRUE(h.ack(SpaceId::kData, ranges_of({{pns.front(), pns.back() + 1}})));
  EXPECT_EQ(h.conn->path().in_flight.bytes, 0u);
  EXPECT_EQ(h.conn->path().in_flight.ack_eliciting, 0u);
  // The sample is taken from the largest packet only; the first one sets everything.
  EXPECT_EQ(h.conn->path().rtt.get(), 50ms);
  EXPECT_EQ(h.conn->path().rtt.min(), 50ms);
  EXPECT_EQ(h.conn->path().rtt.variance(), 25ms);
  EXPECT_EQ(h.controller->count("on_ack"), 3u);
  EXPECT_EQ(h.controller->count("on_end_acks"), 1u);
  EXPECT_EQ(h.streams->stream(StreamId(0)).acked.size(), 1u);
  // Nothing outstanding and the peer validated us: no timer.
  EXPECT_FALSE(h.conn->timers().is_set(Timer::kLossDetection));
}

TEST(LossRecovery, PacketThresholdThenTimeThreshold) {
  Harness h(established());
  auto pns = send_data_packets(h, 11);
  ASSERT_EQ(pns.size(), 11u);
  h.advance(40ms);
  const uint64_t largest = pns.back();
  ASSERT_TRUE(h.ack(SpaceId::kData, ranges_of({{largest, largest + 1}})));

  // Three or more below the largest acknowledged: lost by count. The two right below are
  // not, and wait for the time threshold instead.
  EXPECT_EQ(h.streams->lost.size(), 8u);
  EXPECT_EQ(h.controller->congestion_events, 1u);
  EXPECT_FALSE(h.controller->last_persistent);
  EXPECT_EQ(h.conn->stats().path.lost_packets, 8u);
  auto loss_timer = h.conn->timers().get(Timer::kLossDetection);
  ASSERT_TRUE(loss_timer);
  // 9/8 of the 40 ms RTT after the older of the two was sent, 42 ms ago.
  const double in_us = std::chrono::duration<double, std::micro>(*loss_timer - h.now).count();
  EXPECT_NEAR(in_us, 3000, 10);

  // Each of the two crosses the time threshold in turn.
  h.fire_next_timer();
  EXPECT_EQ(h.streams->lost.size(), 9u);
  EXPECT_EQ(h.fire_next_timer(), 1ms);
  EXPECT_EQ(h.streams->lost.size(), 10u);
  EXPECT_EQ(h.controller->congestion_events, 3u);
  EXPECT_EQ(h.conn->path().in_flight.bytes, 0u);
  EXPECT_TRUE(h.conn->space(SpaceId::kData).sent_packets.empty());
  // Lost stream ranges go back to the stream, oldest first.
  auto starts = lost_offsets_starts(h);
  EXPECT_TRUE(std::is_sorted(starts.begin(), starts.end()));
}

TEST(LossRecovery, PersistentCongestionNeedsAnUnbrokenRunOfLosses) {
  struct Case {
    const char* what;
    bool ack_between;
    bool persistent;
  };
  const Case cases[] = {
      {"two losses 200 ms apart, nothing acknowledged between", false, true},
      {"an acknowledged packet between them", true, false},
  };
  for (const Case& c : cases) {
    Harness h(established());
    h.streams->add(StreamId(0), 100'000);
    // An RTT sample first: losses before it say nothing about the path.
    const uint64_t first = (*h.transmit_once(1))[0].packets[0].pn;
    h.advance(10ms);
    ASSERT_TRUE(h.ack(SpaceId::kData, ranges_of({{first, first + 1}})));
    // PTO(Data) = 10 + 4 x 5 + 25 = 55 ms; the congestion period is three times that.
    // The first packet after the sample cannot start a run; `mid` does.
    (void)h.transmit_once(1);
    h.advance(1ms);
    const uint64_t mid = (*h.transmit_once(1))[0].packets[0].pn;
    h.advance(200ms);
    const uint64_t b = (*h.transmit_once(1))[0].packets[0].pn;
    uint64_t last = b;
    for (int i = 0; i < 3; ++i) last = (*h.transmit_once(1))[0].packets[0].pn;
    h.advance(5ms);
    ArrayRangeSet acked = ranges_of({{last, last + 1}});
    if (c.ack_between) acked.insert({mid, mid + 1});
    ASSERT_TRUE(h.ack(SpaceId::kData, acked)) << c.what;
    EXPECT_EQ(h.controller->congestion_events, 1u) << c.what;
    EXPECT_EQ(h.controller->last_persistent, c.persistent) << c.what;
  }
}

TEST(LossRecovery, AckOfEveryLostPacketIsASpuriousCongestionEvent) {
  Harness h(established());
  auto pns = send_data_packets(h, 5);
  h.advance(40ms);
  ASSERT_TRUE(h.ack(SpaceId::kData, ranges_of({{pns[4], pns[4] + 1}})));
  ASSERT_EQ(h.streams->lost.size(), 2u);  // pns[0], pns[1]
  auto more = send_data_packets(h, 1);
  h.controller->calls.clear();
  // Late ACK of both lost packets, with a new one.
  ASSERT_TRUE(h.ack(SpaceId::kData, ranges_of({{pns[0], pns[1] + 1}, {more[0], more[0] + 1}})));
  const std::vector<std::string> expected = {"on_spurious_congestion_event", "on_ack", "on_end_acks"};
  ASSERT_GE(h.controller->calls.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(h.controller->calls.begin(), h.controller->calls.begin() + 3),
            expected);
}

TEST(LossRecovery, LostAckOnlyPacketCausesNoCongestionResponse) {
  Harness h(established());
  // Two ack-eliciting packets from the peer make an ACK due at once.
  h.receive(SpaceId::kData, 0);
  h.receive(SpaceId::kData, 1);
  auto ack_only = h.transmit_once();
  ASSERT_TRUE(ack_only);
  ASSERT_TRUE((*ack_only)[0].packets[0].first<frame::Ack>());
  EXPECT_EQ(h.conn->path().in_flight.bytes, 0u);
  const uint64_t ack_pn = (*ack_only)[0].packets[0].pn;

  auto pns = send_data_packets(h, 3);
  h.advance(10ms);
  ASSERT_TRUE(h.ack(SpaceId::kData, ranges_of({{pns[0], pns[2] + 1}})));
  EXPECT_EQ(h.conn->stats().path.lost_packets, 1u);
  EXPECT_EQ(h.controller->congestion_events, 0u);
  EXPECT_FALSE(h.conn->space(SpaceId::kData).sent_packets.contains(ack_pn));
}

TEST(LossRecovery, LostMtuProbeIsRetriedAndNotCongestion) {
  Options o = established();
  o.allow_mtud = true;
  Harness h(o);
  auto probe = h.transmit_once();
  ASSERT_TRUE(probe);
  ASSERT_EQ((*probe)[0].size(), 1326u);
  auto pns = send_data_packets(h, 3);
  h.advance(10ms);
  ASSERT_TRUE(h.ack(SpaceId::kData, ranges_of({{pns[0], pns[2] + 1}})));
  EXPECT_EQ(h.controller->congestion_events, 0u);
  EXPECT_EQ(h.conn->stats().path.lost_plpmtud_probes, 1u);
  EXPECT_EQ(h.conn->path().in_flight.bytes, 0u);
  auto again = h.transmit_once();
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)[0].size(), 1326u);
}

TEST(LossRecovery, AckOfUnsentPacketIsAProtocolViolation) {
  // The deliberately skipped number counts as never sent.
  Options o = established();
  o.avoid_pn_skip = false;
  Harness h(o);
  const uint64_t skip = h.conn->packet_number_filter().next_skipped();
  h.conn->space(SpaceId::kData).next_packet_number = skip;
  auto pns = send_data_packets(h, 2);
  ASSERT_EQ(pns[0], skip + 1);

  struct Case {
    const char* what;
    ArrayRangeSet ranges;
  };
  const Case cases[] = {
      {"beyond the next number", ranges_of({{pns[1] + 1, pns[1] + 2}})},
      {"covering the skipped number", ranges_of({{skip, pns[1] + 1}})},
  };
  for (const Case& c : cases) {
    auto r = h.ack(SpaceId::kData, c.ranges);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().code, Code::kProtocolViolation) << c.what;
    EXPECT_EQ(r.error().reason, "unsent packet acked") << c.what;
  }
  ASSERT_TRUE(h.ack(SpaceId::kData, ranges_of({{pns[0], pns[1] + 1}})));

  // A range below every packet still outstanding, which could acknowledge nothing new, is
  // looked at for the skipped number all the same.
  auto later = send_data_packets(h, 2);
  auto r = h.ack(SpaceId::kData, ranges_of({{skip, skip + 1}, {later[0], later[1] + 1}}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().reason, "unsent packet acked");
}

TEST(LossRecovery, AckDelayIsScaledCappedAndIgnoredDuringTheHandshake) {
  struct Case {
    const char* what;
    SpaceId space;
    uint64_t delay_field;
    uint64_t exponent;
    Duration smoothed;
  };
  // First sample 100 ms, second 200 ms: adjusted = 200 - delay when that stays above min.
  const Case cases[] = {
      {"8 ms at exponent 3", SpaceId::kData, 1000, 3, Duration(7 * 100ms + 192ms) / 8},
      {"capped at the peer's max_ack_delay", SpaceId::kData, 100'000, 3, Duration(7 * 100ms + 175ms) / 8},
      // 2^44 << 20 would wrap to 0 in 64 bits; it saturates and is capped instead.
      {"shift overflow saturates", SpaceId::kData, uint64_t{1} << 44, 20, Duration(7 * 100ms + 175ms) / 8},
      {"handshake ignores the delay", SpaceId::kHandshake, 1000, 3, Duration(7 * 100ms + 200ms) / 8},
  };
  for (const Case& c : cases) {
    Harness h(established());
    h.conn->peer_params().ack_delay_exponent = VarInt::from_u64_bounded(c.exponent);
    for (Duration sample : {100ms, 200ms}) {
      if (c.space == SpaceId::kData) {
        h.streams->add(StreamId(0), 500);
      } else {
        h.queue_crypto(SpaceId::kHandshake, 100);
      }
      auto out = h.transmit_once();
      ASSERT_TRUE(out) << c.what;
      const uint64_t pn = (*out)[0].packets.back().pn;
      h.advance(sample);
      ASSERT_TRUE(h.ack(c.space, ranges_of({{pn, pn + 1}}), c.delay_field)) << c.what;
    }
    EXPECT_EQ(h.conn->path().rtt.smoothed(), c.smoothed) << c.what;
  }
}

TEST(LossRecovery, EcnFeedbackIsValidated) {
  struct Case {
    const char* what;
    EcnCounts second;
    bool still_sending;
    const char* log;
    uint64_t ce_events;
  };
  // The first ACK reports ECT(0) 2 for two packets; the second covers two more.
  const Case cases[] = {
      {"counts grow with the packets", {4, 0, 0}, true, nullptr, 0},
      {"CE mark is a congestion signal", {3, 0, 1}, true, nullptr, 1},
      {"ECT(0) going down", {1, 0, 0}, false, "halting ECN due to verification failure: peer ECT(0) count regression", 0},
      {"marks stripped on the way", {3, 0, 0}, false, "halting ECN due to verification failure: ECN bleaching", 0},
      {"ECT(1) we never sent", {3, 1, 0}, false, "halting ECN due to verification failure: ECN corruption", 0},
  };
  for (const Case& c : cases) {
    CaptureLogger log;
    Harness h(established());
    auto pns = send_data_packets(h, 4);
    h.advance(10ms);
    ASSERT_TRUE(h.ack(SpaceId::kData, ranges_of({{pns[0], pns[1] + 1}}), 0, EcnCounts{2, 0, 0}));
    ASSERT_TRUE(h.conn->path().sending_ecn);
    ASSERT_TRUE(h.ack(SpaceId::kData, ranges_of({{pns[0], pns[3] + 1}}), 0, c.second)) << c.what;
    EXPECT_EQ(h.conn->path().sending_ecn, c.still_sending) << c.what;
    if (c.log) {
      EXPECT_TRUE(log.contains(c.log)) << c.what;
    }
    EXPECT_EQ(h.controller->congestion_events, c.ce_events) << c.what;
    if (c.ce_events) {
      EXPECT_TRUE(h.controller->last_ecn);
    }
  }
  // A peer that reports no counts at all turns ECN off too.
  Harness h(established());
  auto pns = send_data_packets(h, 1);
  ASSERT_TRUE(h.ack(SpaceId::kData, ranges_of({{pns[0], pns[0] + 1}})));
  EXPECT_FALSE(h.conn->path().sending_ecn);
  auto out = h.transmit_once();
  EXPECT_FALSE(out.has_value());
  h.streams->add(StreamId(4), 10);
  ASSERT_TRUE(h.transmit_once());
  EXPECT_FALSE(h.last_transmit->ecn.has_value());
}

TEST(LossRecovery, AckOfAnAckStopsRepeatingItsRanges) {
  Harness h(established());
  h.receive(SpaceId::kData, 0);
  h.receive(SpaceId::kData, 1);
  auto first = h.transmit_once();
  ASSERT_TRUE(first);
  const DecodedPacket& p = (*first)[0].packets[0];
  ASSERT_TRUE(p.first<frame::Ack>());
  h.receive(SpaceId::kData, 2);
  h.streams->add(StreamId(0), 10);
  auto second = h.transmit_once();
  ASSERT_TRUE(second);
  const uint64_t data_pn = (*second)[0].packets[0].pn;
  // The peer acknowledges the packet that carried our ACK of 0 and 1.
  ASSERT_TRUE(h.ack(SpaceId::kData, ranges_of({{p.pn, data_pn + 1}})));
  const ArrayRangeSet& left = h.conn->space(SpaceId::kData).pending_acks.ranges();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0], (Range{2, 3}));
}

}  // namespace
}  // namespace ferrule::proto::test
