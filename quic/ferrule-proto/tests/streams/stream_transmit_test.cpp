/*
 * Checks how StreamsState turns buffered stream data into STREAM frames. The fixture's transmit
 * writes control frames, then stream frames, into a bounded buffer and decodes them. The tests
 * cover when a frame omits its length field and when a FIN goes out as an empty frame. They also
 * cover how lost ranges are resent before new data, and how a resend cut short keeps its tail. The
 * rest check round-robin versus sequential scheduling, priority, resending everything for 0-RTT,
 * and that lost credit frames are rebuilt from current limits. pieces() validates payloads and
 * extracts one stream's frames.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ferrule/proto/frame_type.h"
#include "streams/streams_fixture.h"

namespace ferrule::proto::test {
namespace {

struct Piece {
  uint64_t offset;
  size_t len;
  bool fin;
};

// Every STREAM frame's bytes, for any stream, must equal pattern() at its offset; only frames of
// id are returned.
std::vector<Piece> pieces(const Sent& sent, StreamId id) {
  std::vector<Piece> out;
  for (const frame::Stream& s : sent.all<frame::Stream>()) {
    EXPECT_TRUE(s.data == pattern(s.offset, s.data.size())) << "offset " << s.offset;
    if (s.id == id) out.push_back({s.offset, s.data.size(), s.fin});
  }
  return out;
}

TEST(StreamTransmit, FrameCarriesALengthOnlyWhenItEndsBeforeThePacket) {
  StreamsFixture f;
  const StreamId id = *f.s.open(Dir::kUni);
  ASSERT_TRUE(f.write(id, 0, 3000));
  // 3000 bytes cannot fit in 1200, so the frame fills the packet and needs no length field.
  Sent full = f.transmit(1200);
  EXPECT_EQ(full.wire.size(), 1200u);
  EXPECT_EQ(full.wire[0] & kStreamLenBit, 0);
  const auto p = pieces(full, id);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].offset, 0u);
  // For example, 1200 minus a type byte and a one-byte id leaves 1198 data bytes.
  EXPECT_EQ(p[0].len, 1200u - 1 - 1);  // type, id; no offset at 0

  ASSERT_TRUE(f.s.finish(id));
  Sent second = f.transmit(1200);
  Sent last = f.transmit(1200);
  // The last frame ends before the packet does, so it must carry a length.
  EXPECT_NE(last.wire[0] & kStreamLenBit, 0);
  EXPECT_LT(last.wire.size(), 1200u);
  const auto lp = pieces(last, id);
  ASSERT_EQ(lp.size(), 1u);
  EXPECT_EQ(lp[0].offset + lp[0].len, 3000u);
  EXPECT_TRUE(lp[0].fin);
  // The FIN rides only on the frame that reaches 3000, not on the one before it.
  EXPECT_FALSE(pieces(second, id)[0].fin);
  EXPECT_FALSE(f.s.can_send_stream_data());
}

TEST(StreamTransmit, OnlyTheFinLeftGoesOutAsAnEmptyFrame) {
  StreamsFixture f;
  const StreamId id = *f.s.open(Dir::kUni);
  ASSERT_TRUE(f.write(id, 0, 10));
  Sent data = f.transmit();
  ASSERT_TRUE(f.s.finish(id));
  // All data went out before finish, so the FIN alone travels as a zero-length frame at offset 10.
  Sent fin = f.transmit();
  const auto p = pieces(fin, id);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].offset, 10u);
  EXPECT_EQ(p[0].len, 0u);
  EXPECT_TRUE(p[0].fin);

  // The FIN is lost, the data acknowledged: the FIN alone goes out again.
  f.ack(data);
  // Only the FIN frame was lost, and the data is acknowledged, so the resend carries no bytes.
  f.lose(fin);
  Sent again = f.transmit();
  const auto a = pieces(again, id);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].len, 0u);
  EXPECT_TRUE(a[0].fin);
  f.ack(again);
  // Acknowledging the resent FIN yields exactly one Finished event.
  EXPECT_EQ(f.events().size(), 1u);  // Finished
}

TEST(StreamTransmit, LostRangesAreResentFromTheBufferBeforeNewData) {
  StreamsFixture f;
  const StreamId id = *f.s.open(Dir::kBi);
  ASSERT_TRUE(f.write(id, 0, 2000));
  Sent p1 = f.transmit(600);
  Sent p2 = f.transmit(600);
  ASSERT_TRUE(f.write(id, 2000, 500));
  ASSERT_TRUE(f.s.finish(id));
  f.ack(p1);
  f.lose(p2);
  // Takes the first frame of stream id from p2; it must go out again unchanged before any newer
  // byte.
  const Piece lost = pieces(p2, id)[0];

  Sent p3 = f.transmit(600);
  const auto r = pieces(p3, id);
  ASSERT_GE(r.size(), 1u);
  // The lost range leads the next packet with the same offset and length.
  EXPECT_EQ(r[0].offset, lost.offset);
  EXPECT_EQ(r[0].len, lost.len);

  // Everything else goes out, with the FIN at 2,500; acknowledging it all releases the stream.
  std::vector<Sent> rest;
  while (f.s.can_send_stream_data()) rest.push_back(f.transmit(600));
  ASSERT_FALSE(rest.empty());
  const auto tail = pieces(rest.back(), id);
  // The last frame ends at 2000 plus 500 and carries the FIN.
  EXPECT_EQ(tail.back().offset + tail.back().len, 2500u);
  EXPECT_TRUE(tail.back().fin);
  f.ack(p3);
  for (const Sent& s : rest) f.ack(s);
  // Once every packet is acknowledged, nothing is outstanding and the stream is released.
  EXPECT_EQ(f.s.unacked(), 0u);
  EXPECT_EQ(f.s.send_streams(), 0u);
}

TEST(StreamTransmit, RetransmissionCutShortKeepsItsTail) {
  StreamsFixture f;
  const StreamId id = *f.s.open(Dir::kUni);
  ASSERT_TRUE(f.write(id, 0, 1000));
  Sent big = f.transmit(1200);
  f.lose(big);
  // A 400-byte packet can carry only a prefix of the lost range.
  Sent a = f.transmit(400);
  Sent b = f.transmit(1200);
  const auto pa = pieces(a, id);
  const auto pb = pieces(b, id);
  ASSERT_EQ(pa.size(), 1u);
  ASSERT_EQ(pb.size(), 1u);
  EXPECT_EQ(pa[0].offset, 0u);
  // The rest of the lost range continues exactly where the prefix stopped, and runs to 1000.
  EXPECT_EQ(pb[0].offset, pa[0].len);
  EXPECT_EQ(pb[0].offset + pb[0].len, 1000u);
}

TEST(StreamTransmit, SchedulingIsRoundRobinOnlyWhenFair) {
  for (bool fair : {true, false}) {
    SCOPED_TRACE(fair ? "fair" : "not fair");
    StreamsFixture f;
    const StreamId a = *f.s.open(Dir::kUni);
    const StreamId b = *f.s.open(Dir::kUni);
    ASSERT_TRUE(f.write(a, 0, 3000));
    ASSERT_TRUE(f.write(b, 0, 3000));
    std::vector<StreamId> order;
    // Records which stream leads each 1200-byte packet.
    for (int i = 0; i < 4; ++i) order.push_back(f.transmit(1200, fair).all<frame::Stream>()[0].id);
    if (fair) {
      EXPECT_EQ(order, (std::vector<StreamId>{a, b, a, b}));
    } else {
      // Without fairness, a's 3000 bytes span three packets, so b leads only the fourth.
      EXPECT_EQ(order, (std::vector<StreamId>{a, a, a, b}));
    }
  }
}

TEST(StreamTransmit, HigherPriorityGoesFirst) {
  StreamsFixture f;
  const StreamId low = *f.s.open(Dir::kUni);
  const StreamId high = *f.s.open(Dir::kUni);
  // Only high gets priority 5; low stays at whatever priority it had when opened, yet it was
  // opened first.
  ASSERT_TRUE(f.s.set_priority(high, 5));
  EXPECT_EQ(*f.s.priority(high), 5);
  ASSERT_TRUE(f.write(low, 0, 100));
  ASSERT_TRUE(f.write(high, 0, 100));
  const auto frames = f.transmit().all<frame::Stream>();
  ASSERT_EQ(frames.size(), 2u);
  // The higher-priority stream is written first within the same packet.
  EXPECT_EQ(frames[0].id, high);
  EXPECT_EQ(frames[1].id, low);
}

TEST(StreamTransmit, RetryResendsEverythingFromTheStart) {
  StreamsFixture f;
  const StreamId id = *f.s.open(Dir::kUni);
  ASSERT_TRUE(f.write(id, 0, 100));
  ASSERT_TRUE(f.s.finish(id));
  ASSERT_EQ(pieces(f.transmit(), id).size(), 1u);
  EXPECT_FALSE(f.s.can_send_stream_data());
  // Marks everything already sent as due again, though none of it was lost.
  f.s.retransmit_all_for_0rtt();
  const auto p = pieces(f.transmit(), id);
  ASSERT_EQ(p.size(), 1u);
  // The resend starts at 0 and carries all 100 bytes plus the FIN.
  EXPECT_EQ(p[0].offset, 0u);
  EXPECT_EQ(p[0].len, 100u);
  EXPECT_TRUE(p[0].fin);
}

TEST(StreamTransmit, LostCreditFramesCarryTheCurrentLimits) {
  StreamsLimits limits;
  limits.stream_receive_window = 800;
  StreamsFixture f(limits);
  const StreamId peer(Side::kServer, Dir::kUni, 0);
  ASSERT_TRUE(f.receive(peer, 0, 800));
  // Reading 800 bytes in 100-byte chunks frees the whole window.
  ASSERT_EQ(f.read_all(peer, 100).bytes, 800u);
  Sent first = f.transmit();
  // 800 consumed plus an 800 window gives 1600.
  ASSERT_EQ(first.all<frame::MaxStreamData>().at(0).offset, 1600u);
  // More is read before the loss is noticed: the resent frame has the newer limit.
  ASSERT_TRUE(f.receive(peer, 800, 50));
  ASSERT_EQ(f.read_all(peer).bytes, 50u);
  f.lose(first);
  // The lost frame is not copied: it is rebuilt from the limit now in force, 850 plus 800.
  EXPECT_EQ(f.transmit().all<frame::MaxStreamData>().at(0).offset, 1650u);

  // Once the final size is known, credit for the stream is pointless.
  ASSERT_TRUE(f.receive(peer, 850, 0, true));
  f.pending.stream_credit_due.insert(peer);
  // Even with the stream marked due, pending counts as empty, so no MAX_STREAM_DATA is written.
  EXPECT_TRUE(f.pending.is_empty(f.s));
  EXPECT_TRUE(f.transmit().all<frame::MaxStreamData>().empty());
}

}  // namespace
}  // namespace ferrule::proto::test
