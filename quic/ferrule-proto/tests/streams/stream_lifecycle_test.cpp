/*
 * Tests how StreamsState manages stream lifetimes, driven through StreamsFixture as a client. It
 * covers how the peer's stream limit rises as peer streams close, and when MAX_STREAMS is queued.
 * It checks that our own opening stays bound by the peer's limit. It checks when finished,
 * stopped, reset and stopped-after-FIN streams are released. It shows how an unordered read
 * transaction rules out ordered reads, and how a rejected 0-RTT forgets our streams. Each test
 * builds a fresh fixture, steps it with receive, write, transmit, ack and lose, then checks polled
 * events, decoded frames and counters.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "streams/streams_fixture.h"

namespace ferrule::proto::test {
namespace {

// The fixture is a client, so server-initiated bidirectional streams are the peer's; i picks the
// i-th one.
StreamId server_bi(uint64_t i) { return StreamId(Side::kServer, Dir::kBi, i); }

// Counts events holding alternative E; for {Opened, Readable, Opened}, count<Opened> gives 2.
template <class E>
size_t count(const std::vector<StreamEvent>& events) {
  size_t n = 0;
  // holds_alternative yields a bool, which adds as 0 or 1.
  for (const StreamEvent& e : events) n += std::holds_alternative<E>(e);
  return n;
}

// Closes a peer bidirectional stream both ways: the peer's data with FIN read to the end,
// ours finished and acknowledged.
void close_peer_stream(StreamsFixture& f, StreamId id) {
  // A FIN on 3 bytes fixes the final size, so read_all can reach the end of the peer's half.
  ASSERT_TRUE(f.receive(id, 0, 3, true));
  ASSERT_TRUE(f.read_all(id).end);
  // Our FIN must also be sent and acknowledged; only with both halves done does send_streams drop,
  // as the test below checks.
  ASSERT_TRUE(f.s.finish(id));
  f.ack(f.transmit());
}

TEST(StreamLifecycle, PeerStreamLimitRisesAsStreamsCloseAndMaxStreamsFollowsInEighths) {
  StreamsFixture f;  // 100 peer bidirectional streams at once
  // Data on stream 99 opens all of 0..99 implicitly, filling the limit of 100 exactly.
  ASSERT_TRUE(f.receive(server_bi(99), 0, 1));
  // Id 100 is one past the limit, so the frame is a connection error rather than being ignored.
  auto over = f.receive(server_bi(100), 0, 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code, Code::kStreamLimitError);

  // The peer opened 0..99 at once: one Opened, then each is accepted in order.
  EXPECT_EQ(count<stream_event::Opened>(f.events()), 1u);
  // accept hands the implicitly opened streams out in id order, each once.
  for (uint64_t i = 0; i < 100; ++i) ASSERT_EQ(f.s.accept(Dir::kBi), server_bi(i));
  EXPECT_FALSE(f.s.accept(Dir::kBi));
  // Every peer bidirectional stream has a send half of ours, so all 100 count.
  EXPECT_EQ(f.s.send_streams(), 100u);

  close_peer_stream(f, server_bi(0));
  EXPECT_EQ(f.s.send_streams(), 99u);
  // One fully closed stream frees one slot, moving the limit from 100 to 101.
  EXPECT_EQ(f.s.remote_limit(Dir::kBi), 101u);
  ASSERT_TRUE(f.receive(server_bi(100), 0, 1));
  // A single freed slot is not yet enough to make MAX_STREAMS due.
  EXPECT_FALSE(f.s.queue_max_stream_id(f.pending));

  // 100 / 8 = 12: the 13th newly permitted stream makes MAX_STREAMS due.
  for (uint64_t i = 1; i < 13; ++i) {
    // Before each further close, nothing is due yet; the loop closes streams 1 through 12.
    EXPECT_FALSE(f.s.queue_max_stream_id(f.pending)) << i;
    close_peer_stream(f, server_bi(i));
  }
  // Streams 0..12 are now closed, which is 13 freed slots and just past 12.
  EXPECT_TRUE(f.s.queue_max_stream_id(f.pending));
  const auto ms = f.transmit().all<frame::MaxStreams>();
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(ms[0].dir, Dir::kBi);
  // 100 initial plus 13 closed gives the announced count of 113.
  EXPECT_EQ(ms[0].count, 113u);
  // Once the frame has been written, it is no longer due.
  EXPECT_FALSE(f.s.queue_max_stream_id(f.pending));
}

TEST(StreamLifecycle, OpeningIsBoundByThePeersLimitUntilMaxStreams) {
  // The peer allows one stream of each kind, so only uni stream 0 can be opened.
  StreamsFixture f({}, /*peer_streams=*/1);
  EXPECT_EQ(f.s.open(Dir::kUni), StreamId(Side::kClient, Dir::kUni, 0));
  EXPECT_FALSE(f.s.open(Dir::kUni));
  // A MAX_STREAMS that does not raise the limit above 1 is accepted but produces no event.
  ASSERT_TRUE(f.s.received_max_streams(Dir::kUni, 1));
  EXPECT_TRUE(f.events().empty());
  // Raising the limit to 3 emits one Available event for the unidirectional direction.
  ASSERT_TRUE(f.s.received_max_streams(Dir::kUni, 3));
  const auto events = f.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<stream_event::Available>(events[0]).dir, Dir::kUni);
  EXPECT_EQ(f.s.open(Dir::kUni), StreamId(Side::kClient, Dir::kUni, 1));
}

TEST(StreamLifecycle, FinishedStreamIsReleasedWhenEverythingIsAcknowledged) {
  StreamsFixture f;
  const StreamId id = *f.s.open(Dir::kUni);
  ASSERT_TRUE(f.write(id, 0, 10));
  ASSERT_TRUE(f.s.finish(id));
  // After the first finish, both a second finish and a write report a closed stream.
  auto again = f.s.finish(id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), FinishError::closed_stream());
  auto w = f.write(id, 10, 1);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), WriteError::closed_stream());

  Sent sent = f.transmit();
  // Acknowledging the data and FIN emits Finished and releases the stream; priority then has no
  // stream to answer for.
  f.ack(sent);
  const auto events = f.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<stream_event::Finished>(events[0]).id, id);
  EXPECT_EQ(f.s.send_streams(), 0u);
  EXPECT_FALSE(f.s.priority(id));
}

TEST(StreamLifecycle, PeerStopSendingEndsWritesUntilWeReset) {
  StreamsFixture f;
  const StreamId id = *f.s.open(Dir::kBi);
  ASSERT_TRUE(f.write(id, 0, 10));
  // Only the first STOP_SENDING is recorded; the second code, 6, is dropped and yields no event.
  ASSERT_TRUE(f.s.received_stop_sending(id, VarInt::from_u32(5)));
  ASSERT_TRUE(f.s.received_stop_sending(id, VarInt::from_u32(6)));  // changes nothing
  const auto events = f.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<stream_event::Stopped>(events[0]).error_code, VarInt::from_u32(5));

  // Writes and finish now fail carrying the peer's code until we reset.
  EXPECT_EQ(f.write(id, 10, 1).error(), WriteError::stopped(VarInt::from_u32(5)));
  EXPECT_EQ(f.s.finish(id).error(), FinishError::stopped(VarInt::from_u32(5)));
  EXPECT_EQ(*f.s.stopped(id), VarInt::from_u32(5));

  ASSERT_TRUE(f.s.reset(id, VarInt::from_u32(5), f.pending));
  // A second reset of the same stream is refused.
  EXPECT_FALSE(f.s.reset(id, VarInt::from_u32(5), f.pending));
  // The reset discards the buffered 10 bytes, so nothing counts as unacknowledged.
  EXPECT_EQ(f.s.unacked(), 0u);
  Sent sent = f.transmit();
  // The reset replaces the data: no STREAM frame goes out.
  EXPECT_TRUE(sent.all<frame::Stream>().empty());
  const auto resets = sent.all<frame::ResetStream>();
  ASSERT_EQ(resets.size(), 1u);
  EXPECT_EQ(resets[0].id, id);
  EXPECT_EQ(resets[0].error_code, VarInt::from_u32(5));
  // The final offset is the 10 bytes written before the reset.
  EXPECT_EQ(resets[0].final_offset, 10u);

  // A lost RESET_STREAM goes out again.
  f.lose(sent);
  // lose moved the reset back into pending, so transmit writes it again.
  Sent again = f.transmit();
  ASSERT_EQ(again.all<frame::ResetStream>().size(), 1u);
  f.ack(again);
  // Acknowledging the reset releases the stream, so its stop code is no longer known.
  EXPECT_EQ(f.s.send_streams(), 0u);
  EXPECT_FALSE(f.s.stopped(id));
}

TEST(StreamLifecycle, PeerResetEndsReadingWithItsCode) {
  StreamsFixture f;
  ASSERT_TRUE(f.receive(server_bi(0), 0, 50));
  ASSERT_EQ(f.s.accept(Dir::kBi), server_bi(0));
  // Drains the Opened event so that only the reset's event remains.
  f.events();
  // The final size of 80 lies beyond the 50 bytes received; the reset is still accepted.
  ASSERT_TRUE(f.s.received_reset(frame::ResetStream{server_bi(0), VarInt::from_u32(7), 80}));
  const auto events = f.events();
  ASSERT_EQ(events.size(), 1u);
  // The reset is signalled as Readable, so a reader comes to read it and learns the code.
  EXPECT_EQ(std::get<stream_event::Readable>(events[0]).id, server_bi(0));

  // Buffered data is dropped: the reader learns of the reset at once.
  auto r = f.read_all(server_bi(0));
  EXPECT_EQ(r.bytes, 0u);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(*r.error, ReadError::reset(VarInt::from_u32(7)));
  // Released: the stream is unknown from now on.
  auto again = f.s.read(server_bi(0), true, f.pending);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ReadableError::Kind::kClosedStream);
  // Data of a released stream is ignored.
  EXPECT_TRUE(f.receive(server_bi(0), 0, 10));
}

TEST(StreamLifecycle, StopAfterFinReleasesAtOnceAndReturnsCredit) {
  StreamsLimits limits;
  limits.receive_window = 800;  // MAX_DATA due after 100 bytes of credit
  StreamsFixture f(limits);
  // The FIN makes the final size 150 known before the stop.
  ASSERT_TRUE(f.receive(server_bi(0), 0, 150, true));
  // With the final size known, stop releases the stream at once; a second stop finds it closed and
  // read fails.
  ASSERT_TRUE(f.s.stop(server_bi(0), VarInt::from_u32(3), f.pending));
  EXPECT_EQ(f.s.stop(server_bi(0), VarInt::from_u32(3), f.pending).error(), ClosedStream{});
  EXPECT_FALSE(f.s.read(server_bi(0), true, f.pending));
  // The 150 unread bytes are credited back, so 800 plus 150 gives 950; 150 exceeds the 100-byte
  // threshold, so MAX_DATA is due.
  EXPECT_EQ(f.s.local_max_data(), 950u);

  Sent sent = f.transmit();
  const auto stops = sent.all<frame::StopSending>();
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].error_code, VarInt::from_u32(3));
  ASSERT_EQ(sent.all<frame::MaxData>().size(), 1u);
  EXPECT_EQ(sent.all<frame::MaxData>()[0].value, 950u);
}

TEST(StreamLifecycle, StoppedStreamWaitsForItsFinalSize) {
  StreamsFixture f;
  ASSERT_TRUE(f.receive(server_bi(0), 0, 10));
  // Without a FIN the final size is unknown, so the stream stays to account for further data.
  ASSERT_TRUE(f.s.stop(server_bi(0), VarInt::from_u32(1), f.pending));
  // Still there: more data is discarded and counted.
  ASSERT_TRUE(f.receive(server_bi(0), 10, 10));
  // Discarded bytes still count toward connection data: 10 plus 10.
  EXPECT_EQ(f.s.data_received(), 20u);
  // A stopped stream gets no more per-stream credit.
  EXPECT_FALSE(f.s.can_send_flow_control(server_bi(0)));
  // The FIN at 25 fixes the final size and releases the stream.
  ASSERT_TRUE(f.receive(server_bi(0), 20, 5, true));
  // A duplicate frame for the released stream is ignored, so the count stays at 25.
  EXPECT_TRUE(f.receive(server_bi(0), 0, 25, true));  // released: ignored
  EXPECT_EQ(f.s.data_received(), 25u);
}

TEST(StreamLifecycle, ReadTransactionsEndOnceAndKeepTheirOrdering) {
  StreamsFixture f;
  // Bytes 10..15 arrive with a gap before them.
  ASSERT_TRUE(f.receive(server_bi(0), 10, 5));
  {
    auto chunks = f.s.read(server_bi(0), false, f.pending);
    ASSERT_TRUE(chunks);
    // An unordered read can return the chunk at 10 despite the gap; the next call is blocked.
    auto c = chunks->next(SIZE_MAX);
    ASSERT_TRUE(c && *c);
    EXPECT_EQ((*c)->offset, 10u);
    EXPECT_EQ(chunks->next(SIZE_MAX).error(), ReadError::blocked());
    chunks->finalize();
    // The transaction ends on the first finalize; a second one reports nothing.
    EXPECT_FALSE(chunks->finalize());
  }
  auto ordered = f.s.read(server_bi(0), true, f.pending);
  ASSERT_FALSE(ordered);
  // After an unordered read, the stream refuses ordered reads.
  EXPECT_EQ(ordered.error().kind, ReadableError::Kind::kIllegalOrderedRead);
  // The refused read left the stream in place.
  ASSERT_TRUE(f.receive(server_bi(0), 0, 10, false));
  // An empty FIN frame at 15 sets the final size without adding data.
  ASSERT_TRUE(f.receive(server_bi(0), 15, 0, true));
  // Only bytes 0..10 remain unread, and the final size lets the read reach its end.
  auto r = f.read_all(server_bi(0), SIZE_MAX, false);
  EXPECT_EQ(r.bytes, 10u);
  EXPECT_TRUE(r.end);
}

TEST(StreamLifecycle, RejectedZeroRttForgetsOurStreams) {
  StreamsFixture f;
  const StreamId a = *f.s.open(Dir::kBi);
  ASSERT_TRUE(f.write(a, 0, 100));
  ASSERT_TRUE(f.s.open(Dir::kUni));
  // Dropping our 0-RTT streams clears their state and counters, leaves nothing to send, and frees
  // stream ids.
  f.s.zero_rtt_rejected();
  EXPECT_EQ(f.s.send_streams(), 0u);
  EXPECT_EQ(f.s.data_sent(), 0u);
  EXPECT_EQ(f.s.unacked(), 0u);
  EXPECT_FALSE(f.s.can_send_stream_data());
  EXPECT_TRUE(f.transmit().frames.empty());
  // The first bidirectional id is handed out again.
  EXPECT_EQ(f.s.open(Dir::kBi), a);
}

}  // namespace
}  // namespace ferrule::proto::test
