/*
 * Drives the stream state through StreamsFixture to check flow control and stream limits. Peer
 * frames that break a window, a final size, a stream count or a stream's direction fail with a
 * given transport error code and reason, while data exactly at the limits is accepted. Our writes
 * stop at the peer's connection or stream credit or at our own send window, and a Writable event
 * reports when they may resume. Reading grants the peer credit in eighths of the window, and
 * discarded data comes back as connection credit equal to the final size.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "streams/streams_fixture.h"

namespace ferrule::proto::test {
namespace {

// Server streams are the peer's and client streams ours, as the unopened-stream errors on
// kClientBi0 show.
const StreamId kServerBi0(Side::kServer, Dir::kBi, 0);
const StreamId kServerBi1(Side::kServer, Dir::kBi, 1);
const StreamId kServerUni0(Side::kServer, Dir::kUni, 0);
const StreamId kClientBi0(Side::kClient, Dir::kBi, 0);
const StreamId kClientUni0(Side::kClient, Dir::kUni, 0);

using Action = std::function<vorn::Result<void, TransportError>(StreamsFixture&)>;

// Receives len bytes at offset, passing on only the error.
Action data(StreamId id, uint64_t offset, size_t len, bool fin = false) {
  return [=](StreamsFixture& f) -> vorn::Result<void, TransportError> {
    auto r = f.receive(id, offset, len, fin);
    if (!r) return vorn::err(r.error());
    return {};
  };
}
// The error code 9 plays no part; only the final size is checked.
Action reset(StreamId id, uint64_t final_size) {
  return [=](StreamsFixture& f) -> vorn::Result<void, TransportError> {
    auto r = f.s.received_reset(frame::ResetStream{id, VarInt::from_u32(9), final_size});
    if (!r) return vorn::err(r.error());
    return {};
  };
}
// Opens one of our bidirectional streams, so a higher index of ours stays unopened.
Action open_bi() {
  return [](StreamsFixture& f) -> vorn::Result<void, TransportError> {
    EXPECT_TRUE(f.s.open(Dir::kBi));
    return {};
  };
}

// Each case runs its setup actions, which must succeed, then one violation that must fail with the
// listed code and reason.
TEST(StreamsFlowControl, PeerViolationsCloseWithTheirErrors) {
  struct Case {
    std::string name;
    std::vector<Action> before;
    Action violation;
    Code code;
    std::string reason;
  };
  // One byte at 2^62 − 1 ends at 2^62, one past the largest varint value.
  const uint64_t kTooFar = (uint64_t{1} << 62) - 1;
  // With the limits below, 100 bytes on Bi0 leave 50 of the 150-byte connection window, so 51 on
  // Bi1 overflows; two permitted peer streams make index 2 a limit error.
  const std::vector<Case> cases = {
      {"data beyond the stream window", {}, data(kServerBi0, 0, 101), Code::kFlowControlError, ""},
      {"data beyond the connection window", {data(kServerBi0, 0, 100)}, data(kServerBi1, 0, 51),
       Code::kFlowControlError, ""},
      {"offset beyond 2^62", {}, data(kServerBi0, kTooFar, 1), Code::kFlowControlError,
       "maximum stream offset too large"},
      {"peer stream beyond the permitted count", {data(kServerBi1, 0, 1)},
       data(StreamId(Side::kServer, Dir::kBi, 2), 0, 1), Code::kStreamLimitError, ""},
      {"data on our send-only stream", {}, data(kClientUni0, 0, 1), Code::kStreamStateError,
       "illegal operation on send-only stream"},
      {"data on our unopened stream", {}, data(kClientBi0, 0, 1), Code::kStreamStateError,
       "operation on unopened stream"},
      {"data beyond the final size", {data(kServerBi0, 0, 10, true)}, data(kServerBi0, 10, 1),
       Code::kFinalSizeError, ""},
      {"a second FIN moving the final size", {data(kServerBi0, 0, 10, true)},
       data(kServerBi0, 0, 5, true), Code::kFinalSizeError, ""},
      {"a FIN below data already received", {data(kServerBi0, 0, 10)}, data(kServerBi0, 0, 5, true),
       Code::kFinalSizeError, ""},
      {"a reset moving the final size", {data(kServerBi0, 0, 10, true)}, reset(kServerBi0, 12),
       Code::kFinalSizeError, "inconsistent value"},
      {"a reset below data already received", {data(kServerBi0, 0, 10)}, reset(kServerBi0, 5),
       Code::kFinalSizeError, "lower than high water mark"},
      {"a reset beyond the stream window", {}, reset(kServerBi0, 101), Code::kFlowControlError, ""},
      {"a reset on our unopened stream", {}, reset(kClientBi0, 0), Code::kStreamStateError,
       "operation on unopened stream"},
      {"MAX_STREAMS above 2^60", {},
       [](StreamsFixture& f) { return f.s.received_max_streams(Dir::kBi, (uint64_t{1} << 60) + 1); },
       Code::kFrameEncodingError, "unrepresentable stream limit"},
      {"STREAMS_BLOCKED above 2^60", {},
       [](StreamsFixture& f) { return f.s.received_streams_blocked(Dir::kUni, (uint64_t{1} << 60) + 1); },
       Code::kFrameEncodingError, "unrepresentable stream limit"},
      {"STOP_SENDING on the peer's unidirectional stream", {},
       [](StreamsFixture& f) { return f.s.received_stop_sending(kServerUni0, VarInt::from_u32(1)); },
       Code::kStreamStateError, "STOP_SENDING on recv-only stream"},
      {"STOP_SENDING on our unopened stream", {open_bi()},
       [](StreamsFixture& f) {
         // open_bi opened only one of our bidirectional streams, so index 1 is still unopened.
         return f.s.received_stop_sending(StreamId(Side::kClient, Dir::kBi, 1), VarInt::from_u32(1));
       },
       Code::kStreamStateError, "STOP_SENDING on unopened stream"},
      {"MAX_STREAM_DATA on the peer's unidirectional stream", {},
       [](StreamsFixture& f) { return f.s.received_max_stream_data(kServerUni0, 10); },
       Code::kStreamStateError, "MAX_STREAM_DATA on recv-only stream"},
      {"MAX_STREAM_DATA on our unopened stream", {},
       [](StreamsFixture& f) { return f.s.received_max_stream_data(kClientUni0, 10); },
       Code::kStreamStateError, "MAX_STREAM_DATA on unopened stream"},
      {"MAX_STREAM_DATA on a peer stream beyond the permitted count", {},
       [](StreamsFixture& f) {
         // Index 2 is past the two peer bidirectional streams the limits allow.
         return f.s.received_max_stream_data(StreamId(Side::kServer, Dir::kBi, 2), 10);
       },
       Code::kStreamLimitError, ""},
      {"STREAM_DATA_BLOCKED on our unidirectional stream", {},
       [](StreamsFixture& f) { return f.s.received_stream_data_blocked(kClientUni0, 10); },
       Code::kStreamStateError, "STREAM_DATA_BLOCKED on send-only stream"},
  };
  // Small windows and counts let each case reach its limit in a frame or two.
  StreamsLimits limits;
  limits.stream_receive_window = 100;
  limits.receive_window = 150;
  limits.max_remote_bi = 2;
  limits.max_remote_uni = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture per case keeps one case's state from reaching the next.
    StreamsFixture f(limits);
    for (const Action& a : c.before) ASSERT_TRUE(a(f));
    auto r = c.violation(f);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code) << r.error().to_string();
    EXPECT_EQ(r.error().reason, c.reason);
  }
}

TEST(StreamsFlowControl, DataUpToTheLimitsAndTheFinalSizeIsAccepted) {
  StreamsLimits limits;
  limits.stream_receive_window = 100;
  limits.receive_window = 150;
  StreamsFixture f(limits);
  // 100 bytes with FIN fill the 100-byte stream window exactly and fix the final size at 100.
  ASSERT_TRUE(f.receive(kServerBi0, 0, 100, true));
  // The end equals the final size: a repeat without FIN is fine.
  ASSERT_TRUE(f.receive(kServerBi0, 90, 10));
  // 100 + 50 = 150 fills the connection window exactly.
  ASSERT_TRUE(f.receive(kServerBi1, 0, 50));
  EXPECT_EQ(f.s.data_received(), 150u);
  // A reset whose final size equals the 50 bytes received is accepted.
  ASSERT_TRUE(f.s.received_reset(frame::ResetStream{kServerBi1, VarInt::from_u32(1), 50}));
}

TEST(StreamsFlowControl, ConnectionCreditExhaustionBlocksOnceUntilMaxData) {
  // The peer's connection limit is 10 bytes.
  StreamsFixture f({}, 10, 1'000'000, /*peer_conn_data=*/10);
  const StreamId id = *f.s.open(Dir::kBi);
  ASSERT_EQ(*f.write(id, 0, 15), 10u);
  // Repeated blocked writes do not queue a DATA_BLOCKED each.
  for (int i = 0; i < 3; ++i) {
    auto w = f.write(id, 10, 5);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), WriteError::blocked());
  }
  // The peer hears once that we are blocked at its limit.
  Sent first = f.transmit();
  ASSERT_EQ(first.all<frame::DataBlocked>().size(), 1u);
  EXPECT_EQ(first.all<frame::DataBlocked>()[0].offset, 10u);
  // Still blocked after the frame went out, yet no second DATA_BLOCKED follows.
  EXPECT_FALSE(f.write(id, 10, 5));
  EXPECT_TRUE(f.transmit().all<frame::DataBlocked>().empty());
  // No Writable event while the credit stays exhausted.
  EXPECT_TRUE(f.events().empty());

  // MAX_DATA 30 leaves 30 − 10 = 20 bytes, so one Writable event comes and a 25-byte write takes
  // 20.
  f.s.received_max_data(30);
  const std::vector<StreamEvent> events = f.events();
  ASSERT_EQ(events.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<stream_event::Writable>(events[0]));
  EXPECT_EQ(std::get<stream_event::Writable>(events[0]).id, id);
  EXPECT_EQ(*f.write(id, 10, 25), 20u);
  EXPECT_EQ(f.s.data_sent(), 30u);
}

TEST(StreamsFlowControl, StreamCreditExhaustionResumesOnMaxStreamData) {
  // The peer's limit on this stream is 10 bytes.
  StreamsFixture f({}, 10, /*peer_data=*/10);
  const StreamId id = *f.s.open(Dir::kUni);
  ASSERT_EQ(*f.write(id, 0, 15), 10u);
  auto w = f.write(id, 10, 5);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), WriteError::blocked());
  // A lower or equal limit changes nothing.
  ASSERT_TRUE(f.s.received_max_stream_data(id, 10));
  EXPECT_TRUE(f.events().empty());
  // 12 − 10 = 2 bytes of new credit, so a 5-byte write takes 2.
  ASSERT_TRUE(f.s.received_max_stream_data(id, 12));
  const std::vector<StreamEvent> events = f.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<stream_event::Writable>(events[0]));
  EXPECT_EQ(*f.write(id, 10, 5), 2u);
}

TEST(StreamsFlowControl, SendWindowBoundsUnacknowledgedData) {
  StreamsLimits limits;
  limits.send_window = 100;
  StreamsFixture f(limits);
  const StreamId id = *f.s.open(Dir::kUni);
  // Our own send window of 100 bounds unacknowledged data, so 150 bytes are cut to 100.
  ASSERT_EQ(*f.write(id, 0, 150), 100u);
  EXPECT_FALSE(f.write(id, 100, 50));
  Sent sent = f.transmit();
  // Our own window, not the peer's limit: nothing to tell the peer.
  EXPECT_TRUE(sent.all<frame::DataBlocked>().empty());
  // Acknowledging everything empties the window and makes the stream writable again.
  f.ack(sent);
  EXPECT_EQ(f.s.unacked(), 0u);
  const std::vector<StreamEvent> events = f.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<stream_event::Writable>(events[0]));
  EXPECT_EQ(*f.write(id, 100, 50), 50u);
}

TEST(StreamsFlowControl, ReadingGrantsCreditInEighthsOfTheWindow) {
  StreamsLimits limits;
  limits.stream_receive_window = 8000;
  limits.receive_window = 16'000;
  StreamsFixture f(limits);
  ASSERT_TRUE(f.receive(kServerBi0, 0, 8000));
  uint64_t read = 0;
  bool stream_credit_due = false;
  bool max_data_due = false;
  // One byte per read transaction.
  while (read < 2000) {
    auto chunks = f.s.read(kServerBi0, true, f.pending);
    ASSERT_TRUE(chunks);
    auto c = chunks->next(1);
    ASSERT_TRUE(c && *c);
    ++read;
    const bool transmit = chunks->finalize();
    // finalize reports a due transmission only the first time it is called.
    EXPECT_FALSE(chunks->finalize());
    if (!stream_credit_due && f.pending.stream_credit_due.contains(kServerBi0)) {
      EXPECT_EQ(read, 1000u);
      EXPECT_TRUE(transmit);
      stream_credit_due = true;
    }
    if (!max_data_due && f.pending.max_data_due) {
      EXPECT_EQ(read, 2000u);
      EXPECT_TRUE(transmit);
      max_data_due = true;
    }
  }
  EXPECT_TRUE(stream_credit_due);
  EXPECT_TRUE(max_data_due);

  Sent sent = f.transmit();
  const auto msd = sent.all<frame::MaxStreamData>();
  ASSERT_EQ(msd.size(), 1u);
  EXPECT_EQ(msd[0].id, kServerBi0);
  // 2000 read + 8000 window = 10,000; MAX_DATA is likewise 2000 + 16,000 = 18,000.
  EXPECT_EQ(msd[0].offset, 10'000u);
  const auto md = sent.all<frame::MaxData>();
  ASSERT_EQ(md.size(), 1u);
  EXPECT_EQ(md[0].value, 18'000u);
  // The new limits hold: 10,000 on the stream.
  ASSERT_TRUE(f.receive(kServerBi0, 8000, 2000));
  // A byte at 10,000 is one past the new stream limit.
  EXPECT_FALSE(f.receive(kServerBi0, 10'000, 1));
}

TEST(StreamsFlowControl, DiscardedDataIsGivenBackAsCreditExactlyOnce) {
  // Whatever the order of stop, data and reset, the connection credit given back for a
  // stream equals its final size.
  struct Case {
    std::string name;
    bool stop;
    bool late_data;
    bool fin_instead_of_reset;
  };
  const std::vector<Case> cases = {
      {"reset while reading", false, false, false},
      {"stop, then reset", true, false, false},
      {"stop, more data, then reset", true, true, false},
      {"stop, then FIN", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamsLimits limits;
    limits.receive_window = 1000;
    limits.stream_receive_window = 1000;
    StreamsFixture f(limits);
    // 100 bytes are read, then 60 more arrive unread, before stop, late data or reset.
    ASSERT_TRUE(f.receive(kServerBi0, 0, 100));
    ASSERT_EQ(f.read_all(kServerBi0, 40).bytes, 100u);
    ASSERT_TRUE(f.receive(kServerBi0, 100, 60));
    if (c.stop) {
      ASSERT_TRUE(f.s.stop(kServerBi0, VarInt::from_u32(3), f.pending));
    }
    if (c.late_data) {
      ASSERT_TRUE(f.receive(kServerBi0, 160, 20, c.fin_instead_of_reset));
    }
    if (!c.fin_instead_of_reset) {
      // Final size 200 covers the 60 unread bytes, the 20 late ones if any, and bytes never
      // received; all of them come back as credit.
      ASSERT_TRUE(f.s.received_reset(frame::ResetStream{kServerBi0, VarInt::from_u32(8), 200}));
      EXPECT_EQ(f.s.local_max_data(), 1000u + 200);
      EXPECT_EQ(f.s.data_received(), 200u);
    } else {
      // With FIN the final size is 160 + 20 = 180, and that is what comes back.
      EXPECT_EQ(f.s.local_max_data(), 1000u + 180);
      EXPECT_EQ(f.s.data_received(), 180u);
    }
  }
}

}  // namespace
}  // namespace ferrule::proto::test
