// Streams on a whole connection: data written through the stream handles leaves in
// protected packets, lost STREAM frames come back from the send buffer, and the stream
// events reach the application through Connection::poll.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "connection/harness.h"
#include "ferrule/proto/connection/streams/stream_handles.h"
#include "streams/streams_fixture.h"

namespace ferrule::proto::test {
namespace {

// The streams state of the connection itself, not the harness's stub.
Options established_with_real_streams() {
  Options o = established();
  o.with_streams = false;
  return o;
}

TransportParameters peer_params() {
  TransportParameters p;
  p.initial_max_streams_bidi = VarInt::from_u32(4);
  p.initial_max_data = VarInt::from_u32(1'000'000);
  p.initial_max_stream_data_bidi_remote = VarInt::from_u32(1'000'000);
  return p;
}

// The STREAM frames of the datagrams, by packet number.
using StreamFrames = std::map<uint64_t, std::vector<frame::Stream>>;
StreamFrames stream_frames(const std::vector<Datagram>& datagrams) {
  StreamFrames out;
  for (const Datagram& d : datagrams) {
    for (const DecodedPacket& p : d.packets) {
      for (const frame::Stream* s : p.all<frame::Stream>()) out[p.pn].push_back(*s);
    }
  }
  return out;
}

// Polls every event; true when one was a stream's Finished.
bool finished_event(Connection& conn) {
  bool finished = false;
  while (auto e = conn.poll()) {
    if (auto* s = std::get_if<event::Stream>(&*e)) {
      finished |= std::holds_alternative<stream_event::Finished>(s->event);
    }
  }
  return finished;
}

TEST(ConnectionStreams, WrittenDataIsSentResentAfterLossAndReportedFinished) {
  Harness h(established_with_real_streams());
  h.conn->stream_state().set_params(peer_params());
  const StreamId id = *h.conn->open_stream(Dir::kBi);
  const Bytes data = pattern(0, 5000);
  ASSERT_EQ(*h.conn->send_stream(id).write(data.span()), 5000u);
  ASSERT_TRUE(h.conn->send_stream(id).finish());

  const StreamFrames sent = stream_frames(h.drain());
  ASSERT_GE(sent.size(), 4u);
  uint64_t next = 0;
  for (const auto& [pn, frames] : sent) {
    for (const frame::Stream& s : frames) {
      EXPECT_EQ(s.offset, next);
      EXPECT_TRUE(s.data == pattern(s.offset, s.data.size()));
      next += s.data.size();
    }
  }
  EXPECT_EQ(next, 5000u);
  EXPECT_TRUE(sent.rbegin()->second.back().fin);

  // Everything but the first packet is acknowledged: three later packets declare it lost.
  const uint64_t first = sent.begin()->first;
  const uint64_t last = sent.rbegin()->first;
  h.advance(10ms);
  ASSERT_TRUE(h.ack(SpaceId::kData, ranges_of({{first + 1, last + 1}})));
  const StreamFrames resent = stream_frames(h.drain());
  ASSERT_EQ(resent.size(), 1u);
  const frame::Stream& again = resent.begin()->second.at(0);
  const frame::Stream& lost = sent.begin()->second.at(0);
  EXPECT_EQ(again.offset, lost.offset);
  EXPECT_TRUE(again.data == lost.data);

  EXPECT_FALSE(finished_event(*h.conn));
  h.advance(10ms);
  ASSERT_TRUE(h.ack(SpaceId::kData, ranges_of({{first + 1, resent.begin()->first + 1}})));
  EXPECT_TRUE(finished_event(*h.conn));
  EXPECT_EQ(h.conn->stream_state().unacked(), 0u);
}

TEST(ConnectionStreams, NoStreamsOpenOnAClosedConnection) {
  Harness h(established_with_real_streams());
  h.conn->stream_state().set_params(peer_params());
  h.conn->close(h.now, VarInt::from_u32(0), Bytes());
  EXPECT_FALSE(h.conn->open_stream(Dir::kBi));
}

}  // namespace
}  // namespace ferrule::proto::test
