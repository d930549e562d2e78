// Transmit scheduling: coalescing, padding, the gates a datagram passes, batches, close
// packets and MTU probes.
#include "harness.h"

namespace ferrule::proto::test {
namespace {

std::vector<SpaceId> spaces_of(const Datagram& d) {
  std::vector<SpaceId> v;
  for (const auto& p : d.packets) v.push_back(p.space);
  return v;
}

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
  EXPECT_EQ(h.conn->path().total_sent, 1200u);
  EXPECT_EQ(h.controller->count("on_sent"), 1u);
  EXPECT_FALSE(h.transmit_once());
}

TEST(Transmit, CoalescedInitialAndHandshakeArePaddedAsOneDatagram) {
  Options o;
  o.handshake_keys = true;
  Harness h(o);
  h.receive(SpaceId::kInitial, 0);  // an ACK is due in Initial
  h.queue_crypto(SpaceId::kInitial, 250);
  h.queue_crypto(SpaceId::kHandshake, 100);
  auto out = h.transmit_once();
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 1u);
  const Datagram& d = (*out)[0];
  EXPECT_EQ(spaces_of(d), (std::vector<SpaceId>{SpaceId::kInitial, SpaceId::kHandshake}));
  // The padding sits in the last packet, so the datagram ends at 1200 with its tag.
  EXPECT_EQ(d.size(), 1200u);
  EXPECT_EQ(d.packets[0].size + d.packets[1].size, 1200u);
  EXPECT_LT(d.packets[0].size, 400u);
  EXPECT_TRUE(d.packets[0].first<frame::Ack>());
  EXPECT_TRUE(d.packets[1].first<frame::Crypto>());
  // Building the first Handshake packet let the client drop its Initial keys.
  EXPECT_FALSE(h.conn->space(SpaceId::kInitial).has_keys());
  EXPECT_TRUE(h.conn->space(SpaceId::kInitial).sent_packets.empty());
}

TEST(Transmit, ServerPadsOnlyAckElicitingInitials) {
  struct Case {
    const char* what;
    bool crypto;
    size_t size_at_least;
    size_t size_below;
  };
  const Case cases[] = {
      {"ACK only", false, 1, 200},
      {"with CRYPTO", true, 1200, 1201},
  };
  for (const Case& c : cases) {
    Options o;
    o.side = Side::kServer;
    Harness h(o);
    h.conn->path().total_recvd = 1200;
    h.receive(SpaceId::kInitial, 0);
    if (c.crypto) h.queue_crypto(SpaceId::kInitial, 90);
    auto out = h.transmit_once();
    ASSERT_TRUE(out) << c.what;
    EXPECT_GE((*out)[0].size(), c.size_at_least) << c.what;
    EXPECT_LT((*out)[0].size(), c.size_below) << c.what;
  }
}

TEST(Transmit, ServerStopsAtThreeTimesWhatItReceived) {
  Options o;
  o.side = Side::kServer;
  o.handshake_keys = true;
  Harness h(o);
  h.conn->path().total_recvd = 1200;
  h.queue_crypto(SpaceId::kHandshake, 10'000);
  auto out = h.drain();
  EXPECT_EQ(out.size(), 3u);
  EXPECT_EQ(h.conn->path().total_sent, 3600u);
  h.conn->path().total_recvd += 1200;
  EXPECT_EQ(h.drain().size(), 3u);
}

TEST(Transmit, FullPacketsBatchWithAShortLastDatagram) {
  struct Case {
    const char* what;
    bool segmentation;
    bool pad_datagrams;
    size_t calls;
    size_t last_size;  // 0: the segment size
  };
  const Case cases[] = {
      {"batch ends with the short packet", true, false, 1, 99},
      {"padded to the segment size", true, true, 1, 0},
      {"without segmentation offload one datagram per call", false, false, 4, 99},
  };
  for (const Case& c : cases) {
    TransportConfig config;
    config.segmentation_offload = c.segmentation;
    config.pad_datagrams = c.pad_datagrams;
    Harness h(established(), config);
    // Three packets' worth of stream data and a little more.
    const size_t per_packet = 1200 - (1 + 8 + 1 + 16) - (1 + 1 + 2);
    h.streams->add(StreamId(0), 3 * per_packet + 50);
    std::vector<Datagram> all;
    size_t calls = 0;
    while (auto out = h.transmit_once()) {
      ++calls;
      if (c.segmentation) {
        ASSERT_EQ(h.last_transmit->segment_size, std::optional<size_t>(1200)) << c.what;
      } else {
        ASSERT_FALSE(h.last_transmit->segment_size) << c.what;
      }
      for (auto& d : *out) all.push_back(std::move(d));
    }
    EXPECT_EQ(calls, c.calls) << c.what;
    ASSERT_EQ(all.size(), 4u) << c.what;
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(all[i].size(), 1200u) << c.what;
    if (c.last_size) {
      EXPECT_LT(all[3].size(), 200u) << c.what;
    } else {
      EXPECT_EQ(all[3].size(), 1200u) << c.what;
    }
    uint64_t delivered = 0;
    for (const auto& d : all) {
      for (const auto* s : d.packets[0].all<frame::Stream>()) delivered += s->data.size();
    }
    EXPECT_EQ(delivered, 3 * per_packet + 50) << c.what;
  }
}

TEST(Transmit, DatagramLimitCapsOneCall) {
  Harness h(established());
  h.streams->add(StreamId(0), 100'000);
  auto out = h.transmit_once(3);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), 3u);
  EXPECT_EQ(h.last_transmit->num_datagrams(), 3u);
}

TEST(Transmit, CongestionWindowBlocksNewData) {
  Harness h(established());
  h.controller->window = 5000;
  h.streams->add(StreamId(0), 100'000);
  // The pacer spreads so small a window thinly; wait for it each time.
  auto send_until_blocked = [&] {
    size_t n = 0;
    for (int i = 0; i < 100; ++i) {
      n += h.drain().size();
      if (!h.conn->timers().is_set(Timer::kPacing)) break;
      h.now = *h.conn->timers().get(Timer::kPacing);
      h.conn->handle_timeout(h.now);
    }
    return n;
  };
  // A datagram may start while in-flight bytes plus the ones being written stay below
  // the window.
  EXPECT_EQ(send_until_blocked(), 4u);
  EXPECT_EQ(h.conn->path().in_flight.bytes, 4800u);
  EXPECT_FALSE(h.conn->application_limited());
  const uint64_t largest = h.conn->space(SpaceId::kData).next_packet_number - 1;
  ASSERT_TRUE(h.ack(SpaceId::kData, ranges_of({{largest - 3, largest + 1}})));
  EXPECT_EQ(h.conn->path().in_flight.bytes, 0u);
  EXPECT_EQ(send_until_blocked(), 4u);
}

TEST(Transmit, PacingSpreadsAWindowOverTheRtt) {
  Harness h(established());
  h.controller->window = 120'000;
  // An RTT sample of 100 ms first.
  h.streams->add(StreamId(0), 10'000'000);
  auto first = h.transmit_once(1);
  ASSERT_TRUE(first);
  h.advance(100ms);
  const uint64_t pn = (*first)[0].packets[0].pn;
  ASSERT_TRUE(h.ack(SpaceId::kData, ranges_of({{pn, pn + 1}})));
  ASSERT_EQ(h.conn->path().rtt.get(), 100ms);

  // Use up the bucket, then count what leaves over 60 ms of pacing.
  (void)h.drain();
  ASSERT_TRUE(h.conn->timers().is_set(Timer::kPacing));
  const Instant start = h.now;
  size_t bytes = 0;
  size_t wakeups = 0;
  while (true) {
    const auto t = h.conn->timers().get(Timer::kPacing);
    ASSERT_TRUE(t);
    ASSERT_GT(*t, h.now);
    // Nothing goes out before the pacer says so.
    EXPECT_FALSE(h.transmit_once());
    if (*t - start > 60ms) break;
    h.fire_next_timer();
    ++wakeups;
    for (const auto& d : h.drain()) bytes += d.size();
  }
  // 1.25 x 120,000 bytes per 100 ms.
  EXPECT_GT(bytes, 80'000u);
  EXPECT_LT(bytes, 100'000u);
  EXPECT_GT(wakeups, 5u);
}

TEST(Transmit, MtuProbesSearchUpToTheCeiling) {
  Options o = established();
  o.allow_mtud = true;
  Harness h(o);
  std::vector<size_t> sizes;
  while (auto out = h.transmit_once()) {
    ASSERT_EQ(out->size(), 1u);
    const Datagram& d = (*out)[0];
    sizes.push_back(d.size());
    EXPECT_TRUE(d.packets[0].has(FrameType::kPing));
    h.advance(10ms);
    ASSERT_TRUE(h.ack(SpaceId::kData, ranges_of({{d.packets[0].pn, d.packets[0].pn + 1}})));
    EXPECT_EQ(h.controller->last_mtu, d.size());
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{1326, 1389, 1420, 1452}));
  EXPECT_EQ(h.conn->path().current_mtu(), 1452);
  EXPECT_EQ(h.conn->stats().path.sent_plpmtud_probes, 4u);
  // Data now goes out in datagrams of the new size.
  h.streams->add(StreamId(0), 5000);
  auto out = h.transmit_once();
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)[0].size(), 1452u);
}

// An ACK of 64 widely spread ranges does not fit in what is left of a datagram after a
// large Initial: it carries the highest ranges that fit and the datagram keeps its size.
TEST(Transmit, LargeAckInANearlyFullPacketStaysInsideTheDatagram) {
  Options o;
  o.handshake_keys = true;
  Harness h(o);
  // Gaps of 2^31 make every range cost 9 bytes or more.
  for (uint64_t i = 0; i < 64; ++i) h.receive(SpaceId::kHandshake, i << 31);
  ASSERT_EQ(h.conn->space(SpaceId::kHandshake).pending_acks.ranges().size(), 64u);
  h.queue_crypto(SpaceId::kInitial, 1000);
  auto out = h.transmit_once(1);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 1u);
  const Datagram& d = (*out)[0];
  EXPECT_EQ(d.size(), 1200u);
  ASSERT_EQ(spaces_of(d), (std::vector<SpaceId>{SpaceId::kInitial, SpaceId::kHandshake}));
  const auto* ack = d.packets[1].first<frame::Ack>();
  ASSERT_NE(ack, nullptr);
  EXPECT_EQ(ack->largest, uint64_t{63} << 31);
  std::vector<Range> ranges;
  for (auto it = ack->iter(); auto r = it.next();) ranges.push_back(*r);
  EXPECT_GE(ranges.size(), 1u);
  EXPECT_LT(ranges.size(), 64u);
  for (size_t i = 0; i < ranges.size(); ++i) {
    const uint64_t pn = (63 - i) << 31;
    EXPECT_EQ(ranges[i], (Range{pn, pn + 1}));
  }
}

TEST(Transmit, CloseGoesOutInEverySpaceWithKeys) {
  Options o;
  o.handshake_keys = true;
  o.one_rtt_keys = true;
  Harness h(o);  // still in the handshake
  h.conn->close(h.now, VarInt::from_u32(7), Bytes::copy_from("bye"));
  auto out = h.transmit_once();
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 1u);
  const Datagram& d = (*out)[0];
  ASSERT_EQ(spaces_of(d), (std::vector<SpaceId>{SpaceId::kInitial, SpaceId::kHandshake, SpaceId::kData}));
  EXPECT_EQ(d.size(), 1200u);
  for (size_t i = 0; i < 2; ++i) {
    const auto* close = d.packets[i].first<Close>();
    ASSERT_NE(close, nullptr);
    ASSERT_FALSE(close->is_application());
    const auto& cc = std::get<ConnectionClose>(*close);
    EXPECT_EQ(cc.error_code, Code::kApplicationError);
    EXPECT_TRUE(cc.reason.empty());
  }
  const auto* app = d.packets[2].first<Close>();
  ASSERT_NE(app, nullptr);
  ASSERT_TRUE(app->is_application());
  EXPECT_EQ(std::get<ApplicationClose>(*app).error_code, VarInt::from_u32(7));
  EXPECT_EQ(std::get<ApplicationClose>(*app).reason.as_string_view(), "bye");
  // Once, until something from the peer asks for it again.
  EXPECT_FALSE(h.transmit_once());
  EXPECT_TRUE(h.conn->timers().is_set(Timer::kClose));
  EXPECT_FALSE(h.conn->timers().is_set(Timer::kLossDetection));
}

TEST(Transmit, DrainingAnswersWithNoError) {
  Harness h(established());
  // Our close crossed the peer's: the one reply carries no error of ours.
  h.conn->close(h.now, VarInt::from_u32(7), Bytes::copy_from("bye"));
  h.conn->set_state(State{State::Draining{}});
  auto out = h.transmit_once();
  ASSERT_TRUE(out);
  for (const auto& p : (*out)[0].packets) {
    const auto* close = p.first<Close>();
    ASSERT_NE(close, nullptr);
    ASSERT_FALSE(close->is_application());
    EXPECT_EQ(std::get<ConnectionClose>(*close).error_code, Code::kNoError);
  }
  EXPECT_FALSE(h.transmit_once());
}

TEST(Transmit, PathFramesFillTheirDatagram) {
  Harness h(established());
  const SocketAddr old_address = SocketAddr::v4({127, 0, 0, 2}, 5555);
  h.conn->path_responses().push(3, 0xabcd, old_address);
  h.conn->path().challenge = 0x1234;
  h.streams->add(StreamId(0), 100);

  // The answer to the old address leaves first, alone.
  auto off_path = h.transmit_once();
  ASSERT_TRUE(off_path);
  EXPECT_EQ(h.last_transmit->destination, old_address);
  ASSERT_EQ(off_path->size(), 1u);
  EXPECT_EQ((*off_path)[0].size(), 1200u);
  const DecodedPacket& r = (*off_path)[0].packets[0];
  ASSERT_NE(r.first<frame::PathResponse>(), nullptr);
  EXPECT_EQ(r.first<frame::PathResponse>()->token, 0xabcdu);
  EXPECT_EQ(r.first<frame::Stream>(), nullptr);

  // Then the data, with the challenge of the current path, padded to 1200 bytes.
  auto on_path = h.transmit_once();
  ASSERT_TRUE(on_path);
  EXPECT_EQ(h.last_transmit->destination, Harness::kRemote);
  EXPECT_EQ((*on_path)[0].size(), 1200u);
  const DecodedPacket& c = (*on_path)[0].packets[0];
  ASSERT_NE(c.first<frame::PathChallenge>(), nullptr);
  EXPECT_EQ(c.first<frame::PathChallenge>()->token, 0x1234u);
  EXPECT_NE(c.first<frame::Stream>(), nullptr);
}

TEST(Transmit, TinyPacketIsPaddedForTheHeaderProtectionSample) {
  Harness h(established());
  h.conn->ping();
  auto out = h.transmit_once();
  ASSERT_TRUE(out);
  const DecodedPacket& p = (*out)[0].packets[0];
  // Packet number + payload + tag reach the 4 + 16 bytes header protection samples, and
  // the plaintext runs at least DCID length + 6 bytes: 8 + 6 + 16 = 30 with an 8-byte DCID.
  EXPECT_GE(p.size - (1 + 8), 4 + 16u);
  EXPECT_EQ(p.size, 30u);
  EXPECT_TRUE(p.has(FrameType::kPing));
}

TEST(Transmit, SkippedPacketNumberIsNeverSent) {
  Options o = established();
  o.avoid_pn_skip = false;
  Harness h(o);
  const uint64_t skip = h.conn->packet_number_filter().next_skipped();
  h.conn->space(SpaceId::kData).next_packet_number = skip;
  h.conn->ping();
  auto out = h.transmit_once();
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)[0].packets[0].pn, skip + 1);
  EXPECT_EQ(h.conn->packet_number_filter().prev_skipped(), skip);
  EXPECT_GE(h.conn->packet_number_filter().next_skipped(), 64u);
}

TEST(Transmit, GreasedFixedBitOnAboutHalfThePackets) {
  Harness h(established());
  h.conn->peer_params().grease_quic_bit = true;
  size_t cleared = 0;
  for (int i = 0; i < 200; ++i) {
    h.conn->ping();
    std::vector<uint8_t> buf;
    ASSERT_TRUE(h.conn->poll_transmit(h.now, 1, buf));
    cleared += (buf[0] & kFixedBit) == 0;
  }
  EXPECT_GT(cleared, 60u);
  EXPECT_LT(cleared, 140u);
}

}  // namespace
}  // namespace ferrule::proto::test
