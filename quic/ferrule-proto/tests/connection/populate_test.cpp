// Packet filling: the frame order, CRYPTO splitting and retransmission, STREAM frame
// layout and scheduling, ACK frames within the room left.
#include "harness.h"

namespace ferrule::proto::test {
namespace {

// Frame types of a packet in the order they were decoded, with padding left out so that only
// meaningful frames are compared.
std::vector<FrameType> types_of(const DecodedPacket& p) {
  std::vector<FrameType> v;
  for (const Frame& f : p.frames) {
    if (!std::holds_alternative<frame::Padding>(f)) v.push_back(f.ty());
  }
  return v;
}

TEST(Populate, PingThenAckThenStreamDataToTheEnd) {
  Harness h(established());
  h.receive(SpaceId::kData, 0);
  h.receive(SpaceId::kData, 1);  // an ACK is due
  h.conn->ping();
  h.streams->add(StreamId(0), 3000);
  auto out = h.transmit_once(1);
  ASSERT_TRUE(out);
  const Datagram& d = (*out)[0];
  // The stream data fills the whole 1,200-byte datagram.
  EXPECT_EQ(d.size(), 1200u);
  const DecodedPacket& p = d.packets[0];
  // The bare STREAM type means no offset, length or FIN bit is set: offset 0, the frame runs to
  // the end and the stream is not finished.
  EXPECT_EQ(types_of(p), (std::vector<FrameType>{FrameType::kPing, FrameType::kAck,
                                                 FrameType(FrameType::kStream.value())}));
  // The STREAM frame runs to the end of the packet, so it has no length field: type,
  // stream ID and data fill everything after the ACK.
  const auto* s = p.first<frame::Stream>();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->offset, 0u);
  EXPECT_FALSE(s->fin);
  EXPECT_EQ(p.frames.size(), 3u);  // no padding after it
  // The next packet continues at the offset, again without a length field.
  auto next = h.transmit_once(1);
  ASSERT_TRUE(next);
  const auto* s2 = (*next)[0].packets[0].first<frame::Stream>();
  ASSERT_NE(s2, nullptr);
  // The second frame starts exactly where the first one's data ended.
  EXPECT_EQ(s2->offset, s->data.size());
}

TEST(Populate, StreamFrameLayout) {
  struct Case {
    const char* what;
    uint64_t offset;
    uint64_t available;
    size_t room;
    uint64_t len;
    bool length_field;
  };
  // With 1,000 bytes of room, type and stream ID take 2, leaving 998. An offset of 1,000 needs a
  // 2-byte varint, leaving 996. With 997 available the data would stop 1 byte short of the end, so
  // a length field is needed; 8 bytes are set aside for it, and 1,000 - 2 - 8 = 990.
  const Case cases[] = {
      {"fills the packet: no length", 0, 3000, 1000, 998, false},
      {"offset field takes room", 1000, 3000, 1000, 996, false},
      {"ends early: length field", 0, 100, 1000, 100, true},
      {"just short of the room: length, cut by its 8 bytes", 0, 997, 1000, 990, true},
      {"FIN only", 500, 0, 1000, 0, true},
  };
  for (const Case& c : cases) {
    const StreamFramePlan plan = plan_stream_frame(StreamId(4), c.offset, c.available, c.room);
    EXPECT_EQ(plan.len, c.len) << c.what;
    EXPECT_EQ(plan.length_field, c.length_field) << c.what;
    std::vector<uint8_t> buf;
    // The last argument is FIN, set only when no data is left. The header plus data must always
    // fit within `room`.
    write_stream_frame_header(buf, StreamId(4), c.offset, plan.len, plan.length_field, c.available == 0);
    EXPECT_LE(buf.size() + plan.len, c.room) << c.what;
  }
}

TEST(Populate, LastFrameOfAFinishedStreamCarriesFin) {
  Harness h(established());
  h.streams->add(StreamId(0), 100, true);
  auto out = h.transmit_once();
  ASSERT_TRUE(out);
  const auto* s = (*out)[0].packets[0].first<frame::Stream>();
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->fin);
  EXPECT_EQ(s->data.size(), 100u);
  // Only the FIN lost: it comes back alone in an empty frame.
  h.streams->on_stream_frame_lost(StreamMeta{StreamId(0), Range{100, 100}, true});
  auto again = h.transmit_once();
  ASSERT_TRUE(again);
  const auto* fin = (*again)[0].packets[0].first<frame::Stream>();
  ASSERT_NE(fin, nullptr);
  EXPECT_TRUE(fin->fin);
  EXPECT_EQ(fin->offset, 100u);
  EXPECT_TRUE(fin->data.empty());
}

TEST(Populate, FairSchedulingAlternatesStreams) {
  struct Case {
    bool fair;
    std::vector<uint64_t> expected;  // stream of each packet
  };
  const Case cases[] = {
      {true, {0, 4, 0, 4}},
      {false, {0, 0, 0, 4}},
  };
  for (const Case& c : cases) {
    TransportConfig config;
    config.fair_stream_scheduling = c.fair;
    Harness h(established(), config);
    h.streams->add(StreamId(0), 3000);
    h.streams->add(StreamId(4), 3000);
    std::vector<uint64_t> order;
    for (int i = 0; i < 4; ++i) {
      auto out = h.transmit_once(1);
      ASSERT_TRUE(out);
      const auto streams = (*out)[0].packets[0].all<frame::Stream>();
      ASSERT_GE(streams.size(), 1u);
      // Only the first STREAM frame of each packet is recorded. The third packet can also carry
      // stream 4 data after stream 0's last bytes.
      order.push_back(streams[0]->id.value());
    }
    EXPECT_EQ(order, c.expected) << (c.fair ? "fair" : "not fair");
  }
}

TEST(Populate, CryptoIsSplitAndLostPartsGoFirst) {
  Options o;
  o.handshake_keys = true;
  Harness h(o);
  h.queue_crypto(SpaceId::kHandshake, 20'000);
  std::vector<std::pair<uint64_t, size_t>> frames;  // offset, length
  std::vector<uint64_t> pns;
  for (const Datagram& d : h.drain()) {
    for (const auto& p : d.packets) {
      pns.push_back(p.pn);
      for (const auto* c : p.all<frame::Crypto>()) frames.emplace_back(c->offset, c->data.size());
    }
  }
  ASSERT_FALSE(frames.empty());
  uint64_t next = 0;
  // The frames must be contiguous from 0 to 20,000, with none longer than 16,383 bytes.
  for (auto [off, len] : frames) {
    EXPECT_EQ(off, next);
    EXPECT_LE(len, 16'383u);
    next = off + len;
  }
  EXPECT_EQ(next, 20'000u);

  // The first packet is lost (three later ones acknowledged); new data is queued too.
  h.advance(10ms);
  // Leaving out `pns[0]` while acknowledging three or more later packets makes it lost by packet
  // count.
  ASSERT_TRUE(h.ack(SpaceId::kHandshake, ranges_of({{pns[1], pns.back() + 1}})));
  h.queue_crypto(SpaceId::kHandshake, 100);
  auto out = h.drain();
  ASSERT_FALSE(out.empty());
  std::vector<uint64_t> offsets;
  for (const Datagram& d : out) {
    for (const auto& p : d.packets) {
      for (const auto* c : p.all<frame::Crypto>()) offsets.push_back(c->offset);
    }
  }
  ASSERT_GE(offsets.size(), 2u);
  // The lost data at offset 0 is sent before the 100 new bytes queued at offset 20,000.
  EXPECT_EQ(offsets.front(), 0u);
  EXPECT_EQ(offsets.back(), 20'000u);
}

TEST(Populate, AckFrameKeepsTheHighestRangesThatFit) {
  ArrayRangeSet ranges;
  // Values 2^31 apart make 64 one-value ranges. With 8-byte gaps, each one after the first costs 9
  // bytes.
  for (uint64_t i = 0; i < 64; ++i) ranges.insert_one(i << 31);
  struct Case {
    const char* what;
    size_t max_len;
    size_t ranges;
  };
  // Type 1, largest 8, delay 1, count 1, first range 1 = 12 bytes; each more range 9.
  const Case cases[] = {
      {"not even the first range", 11, 0},
      {"just the first", 12, 1},
      {"first and two more", 12 + 18, 3},
      {"all of them", 4096, 64},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> buf;
    // `encode_within` returns how many ranges it wrote, filling from the highest down. When even
    // the first range does not fit, it writes nothing.
    EXPECT_EQ(frame::Ack::encode_within(0, ranges, std::nullopt, buf, c.max_len), c.ranges) << c.what;
    EXPECT_LE(buf.size(), c.max_len) << c.what;
    if (c.ranges == 0) {
      EXPECT_TRUE(buf.empty()) << c.what;
      continue;
    }
    auto it = Iter::make(Bytes(std::move(buf)));
    ASSERT_TRUE(it.has_value());
    auto f = it->next();
    ASSERT_TRUE(f && f->has_value()) << c.what;
    const auto& ack = std::get<frame::Ack>(**f);
    EXPECT_EQ(ack.largest, uint64_t{63} << 31) << c.what;
    size_t n = 0;
    for (auto r = ack.iter(); auto x = r.next();) {
      // Decoded ranges come back highest first, each a single value.
      EXPECT_EQ(x->start, (63 - n) << 31) << c.what;
      ++n;
    }
    EXPECT_EQ(n, c.ranges) << c.what;
  }
}

TEST(Populate, DatagramsGoOutAndUnblockTheSender) {
  Harness h(established());
  h.conn->datagrams().outgoing.push_back(Bytes::copy_from("hello"));
  // The total and the blocked flag are set by hand to match the one queued datagram.
  h.conn->datagrams().outgoing_total = 5;
  h.conn->datagrams().send_blocked = true;
  auto out = h.transmit_once();
  ASSERT_TRUE(out);
  const auto* d = (*out)[0].packets[0].first<frame::Datagram>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->data.as_string_view(), "hello");
  // The 5 bytes sent are taken off the total, and the blocked sender is told by a
  // DatagramsUnblocked event.
  EXPECT_EQ(h.conn->datagrams().outgoing_total, 0u);
  auto e = h.conn->poll();
  ASSERT_TRUE(e);
  EXPECT_TRUE(std::holds_alternative<event::DatagramsUnblocked>(*e));
}

TEST(Populate, ControlFramesAreRecordedForRetransmission) {
  Harness h(established());
  Retransmits& pending = h.conn->space(SpaceId::kData).pending;
  pending.handshake_done_due = true;
  pending.cids_to_retire = {3, 4};
  const uint8_t cid[8] = {9, 9, 9, 9, 9, 9, 9, 9};
  pending.cids_to_issue.push_back(IssuedCid{1, ConnectionId(cid), ResetToken{}});
  auto out = h.transmit_once();
  ASSERT_TRUE(out);
  const DecodedPacket& p = (*out)[0].packets[0];
  EXPECT_EQ(types_of(p), (std::vector<FrameType>{FrameType::kHandshakeDone, FrameType::kNewConnectionId,
                                                 FrameType::kRetireConnectionId,
                                                 FrameType::kRetireConnectionId}));
  // Last queued first.
  EXPECT_EQ(p.all<frame::RetireConnectionId>()[0]->sequence, 4u);
  // Building the packet moves every pending control frame out of `pending`.
  EXPECT_TRUE(pending.is_clear());
  // Lost: all of it is queued again.
  h.advance(10ms);
  std::vector<uint64_t> later;
  // Three later pings, all acknowledged, make the first packet lost by count, so its control
  // frames are queued in `pending` again.
  for (int i = 0; i < 3; ++i) {
    h.conn->ping();
    later.push_back((*h.transmit_once())[0].packets[0].pn);
  }
  ASSERT_TRUE(h.ack(SpaceId::kData, ranges_of({{later.front(), later.back() + 1}})));
  EXPECT_TRUE(pending.handshake_done_due);
  EXPECT_EQ(pending.cids_to_retire.size(), 2u);
  EXPECT_EQ(pending.cids_to_issue.size(), 1u);
}

}  // namespace
}  // namespace ferrule::proto::test
