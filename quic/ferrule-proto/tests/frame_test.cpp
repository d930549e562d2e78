/*
 * Exercises frame encoding and decoding: frames written with encode_frame or a type's own encoder
 * are read back through Iter, which yields one result per frame and stops after the first
 * malformed one. The helpers wrap that iterator: decode_all collects frames and fails on any
 * error, and first_error returns the first error and checks that nothing follows it. Further tests
 * pin the exact error for each truncation or bad field, close-reason cutting to a size limit,
 * datagram sizing and per-kind frame counters.
 */
#include <gtest/gtest.h>

#include <vector>

#include "ferrule/proto/frame.h"
#include "support/hex.h"

namespace ferrule::proto {
namespace {

using test::hex;
using test::unhex;

// Each next() returns an empty optional at the end of input, otherwise a result holding either a
// frame or an InvalidFrame; the first error ends collection.
std::vector<Frame> decode_all(const std::vector<uint8_t>& wire) {
  auto it = Iter::make(Bytes(std::vector<uint8_t>(wire)));
  EXPECT_TRUE(it);
  std::vector<Frame> out;
  while (auto f = it->next()) {
    EXPECT_TRUE(*f) << (f->has_value() ? "" : f->error().to_string());
    if (!*f) break;
    out.push_back(std::move(**f));
  }
  return out;
}

// When the whole input decodes cleanly, this records a test failure and returns a default
// InvalidFrame.
InvalidFrame first_error(const std::vector<uint8_t>& wire) {
  auto it = Iter::make(Bytes(std::vector<uint8_t>(wire)));
  EXPECT_TRUE(it);
  while (auto f = it->next()) {
    if (!*f) {
      EXPECT_FALSE(it->next()) << "the iterator ends after an error";
      return f->error();
    }
  }
  ADD_FAILURE() << "no error for " << hex(wire);
  return {};
}

// Ranges are collected in the order the ACK iterator yields them, which the ACK test expects to be
// highest first.
std::vector<Range> ack_ranges(const frame::Ack& a) {
  std::vector<Range> out;
  auto it = a.iter();
  while (auto r = it.next()) out.push_back(*r);
  return out;
}

// All frames are concatenated into one buffer, so this also checks that each decoder consumes
// exactly its own bytes. Each frame is compared by debug_string and ty.
TEST(Frame, EveryKindRoundTrips) {
  ResetToken token;
  // The reset token holds 0, 1, 2, and so on, so a byte lost or shifted in decoding changes its
  // debug text.
  for (size_t i = 0; i < token.bytes.size(); ++i) token.bytes[i] = static_cast<uint8_t>(i);
  auto cid = unhex("0102030405");
  const std::vector<Frame> frames = {
      frame::Ping{},
      frame::ResetStream{StreamId(4), VarInt::from_u32(7), 1000},
      frame::StopSending{StreamId(2), VarInt::from_u32(1)},
      frame::Crypto{300, Bytes::copy_from(std::string_view("hello"))},
      frame::NewToken{Bytes::copy_from(std::string_view("tok"))},
      frame::Stream{StreamId(8), 0, false, Bytes::copy_from(std::string_view("abc"))},
      frame::Stream{StreamId(8), 70000, true, Bytes::copy_from(std::string_view("xyz"))},
      frame::MaxData{1 << 20},
      frame::MaxStreamData{StreamId(4), 65536},
      frame::MaxStreams{Dir::kUni, 100},
      frame::DataBlocked{5},
      frame::StreamDataBlocked{StreamId(1), 6},
      frame::StreamsBlocked{Dir::kBi, 7},
      frame::NewConnectionId{3, 1, ConnectionId(cid), token},
      frame::RetireConnectionId{2},
      frame::PathChallenge{0x0102030405060708ull},
      frame::PathResponse{42},
      Close(ConnectionClose{Code::kProtocolViolation, FrameType::kStream,
                            Bytes::copy_from(std::string_view("bad"))}),
      Close(ApplicationClose{VarInt::from_u32(0), Bytes::copy_from(std::string_view("bye"))}),
      frame::Datagram{Bytes::copy_from(std::string_view("dgram"))},
      frame::AckFrequency{1, 2, 25000, 3},
      frame::ImmediateAck{},
      frame::HandshakeDone{},
  };
  std::vector<uint8_t> wire;
  for (const auto& f : frames) encode_frame(f, wire);
  auto decoded = decode_all(wire);
  ASSERT_EQ(decoded.size(), frames.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(decoded[i].debug_string(), frames[i].debug_string());
    EXPECT_EQ(decoded[i].ty(), frames[i].ty());
  }
}

TEST(Frame, DataIsASliceOfThePayload) {
  std::vector<uint8_t> wire;
  encode_frame(frame::Stream{StreamId(0), 0, false, Bytes::copy_from(std::string_view("data"))}, wire);
  Bytes payload(std::move(wire));
  auto it = Iter::make(payload);
  auto f = it->next();
  const auto& s = std::get<frame::Stream>(**f);
  // The decoded data must point inside the payload buffer, so the STREAM frame refers into it
  // rather than to a separate copy.
  EXPECT_GE(s.data.data(), payload.data());
  EXPECT_LE(s.data.data() + s.data.size(), payload.data() + payload.size());
}

// An empty payload is rejected when the iterator is made, before any frame is read.
TEST(Frame, EmptyPayloadIsProtocolViolation) {
  auto it = Iter::make(Bytes());
  ASSERT_FALSE(it);
  EXPECT_EQ(it.error().code, Code::kProtocolViolation);
  EXPECT_EQ(it.error().reason, "packet payload is empty");
}

TEST(Frame, PaddingBytesAreOneFrameEach) {
  // Each zero byte decodes as its own PADDING frame, so five bytes give five frames.
  auto frames = decode_all(std::vector<uint8_t>(5, 0));
  EXPECT_EQ(frames.size(), 5u);
  for (const auto& f : frames) EXPECT_TRUE(std::holds_alternative<frame::Padding>(f));
}

TEST(Frame, StreamLengthAndOffsetBits) {
  // 0x0a: LEN without OFF; offset 0, exactly the prefixed bytes, then a PING.
  auto frames = decode_all(unhex("0a 04 03 616263 01"));
  ASSERT_EQ(frames.size(), 2u);
  const auto& s = std::get<frame::Stream>(frames[0]);
  EXPECT_EQ(s.offset, 0u);
  EXPECT_EQ(s.data.as_string_view(), "abc");
  EXPECT_TRUE(std::holds_alternative<frame::Ping>(frames[1]));

  // 0x08: the data runs to the end of the packet.
  frames = decode_all(unhex("08 04 61626301"));
  ASSERT_EQ(frames.size(), 1u);
  // Without LEN the trailing 0x01 is part of the data rather than a PING, giving four bytes.
  EXPECT_EQ(std::get<frame::Stream>(frames[0]).data.size(), 4u);

  // The reported type drops LEN and keeps OFF only for a non-zero offset.
  frames = decode_all(unhex("0f 04 00 01 61"));
  // 0x0f sets OFF, LEN and FIN, but the offset is 0, so only STREAM (0x08) plus FIN (0x01) remain,
  // giving 0x09.
  EXPECT_EQ(frames[0].ty(), FrameType(0x09));
}

TEST(Frame, AckEncodesAndIteratesRangesHighestFirst) {
  // Ranges are half-open: {10, 15} covers 10 to 14, which is why the largest acknowledged is 14
  // and the debug text shows 10..=14.
  ArrayRangeSet ranges;
  ranges.insert({0, 3});
  ranges.insert({5, 6});
  ranges.insert({10, 15});
  std::vector<uint8_t> wire;
  frame::Ack::encode(8, ranges, std::nullopt, wire);
  // largest 14, delay 8, 2 more ranges, first 4; gap 3 len 0; gap 1 len 2.
  EXPECT_EQ(hex(wire), "020e0802040300010" "2");
  auto frames = decode_all(wire);
  const auto& ack = std::get<frame::Ack>(frames[0]);
  EXPECT_EQ(ack.largest, 14u);
  EXPECT_EQ(ack.delay, 8u);
  EXPECT_EQ(ack_ranges(ack), (std::vector<Range>{{10, 15}, {5, 6}, {0, 3}}));
  EXPECT_EQ(frames[0].debug_string(),
            "Ack { largest: 14, delay: 8, ecn: None, ranges: [10..=14, 5..=5, 0..=2] }");

  wire.clear();
  // Passing ECN counts switches the encoding to ACK_ECN (type 0x03), but decoding still reports
  // the frame as ACK.
  frame::Ack::encode(0, ranges, EcnCounts{1, 2, 3}, wire);
  frames = decode_all(wire);
  const auto& ecn = std::get<frame::Ack>(frames[0]);
  EXPECT_EQ(ecn.ecn, (EcnCounts{1, 2, 3}));
  EXPECT_EQ(frames[0].ty(), FrameType::kAck);  // ACK_ECN reports as ACK
}

TEST(Frame, MalformedFramesGiveTheirExactError) {
  struct Case {
    const char* name;
    const char* wire;
    std::optional<uint64_t> ty;
    std::string_view reason;
  };
  // ACK cases read largest, delay, range count, first range, then gap/length pairs. With largest 5
  // and first range 1 the lowest is 4, and gap 3 puts the next largest at 4 - 3 - 2 = -1, which is
  // malformed. A 0xbf prefix makes the range count a four-byte varint far beyond the input. A
  // connection ID length of 0x15 (21) or 0 is malformed. When a type byte 0x40 has no second byte,
  // no type is known and ty stays empty.
  const Case cases[] = {
      {"ack first range above largest", "02 05 00 00 06", 0x02, "malformed"},
      {"ack gap below zero", "02 05 00 01 01 03 00", 0x02, "malformed"},
      {"ack length below zero", "02 05 00 01 00 00 04", 0x02, "malformed"},
      {"ack huge count, truncated", "02 05 00 bfffffff 00", 0x02, "unexpected end"},
      {"ack_ecn missing counts", "03 05 00 00 00 01 02", 0x03, "unexpected end"},
      {"cid too long", "18 02 00 15 " "000102030405060708090a0b0c0d0e0f1011121314"
                       " 000102030405060708090a0b0c0d0e0f", 0x18, "malformed"},
      {"cid empty", "18 02 00 00", 0x18, "malformed"},
      {"retire above sequence", "18 02 03 04 01020304 000102030405060708090a0b0c0d0e0f", 0x18, "malformed"},
      {"cid length missing", "18 02 00", 0x18, "unexpected end"},
      {"cid bytes short", "18 02 00 08 0102", 0x18, "unexpected end"},
      {"reset token short", "18 02 00 01 01 0001", 0x18, "unexpected end"},
      {"crypto length past end", "06 00 05 0102", 0x06, "unexpected end"},
      {"stream length past end", "0a 00 05 01", 0x0a, "unexpected end"},
      {"datagram length past end", "31 03 01", 0x31, "unexpected end"},
      {"close reason past end", "1c 00 00 04 6161", 0x1c, "unexpected end"},
      {"path challenge short", "1a 01020304", 0x1a, "unexpected end"},
      {"truncated varint field", "10 80", 0x10, "unexpected end"},
      {"unknown type", "20", 0x20, "invalid frame ID"},
      {"truncated type", "01 40", std::nullopt, "unexpected end"},
  };
  // ty is compared only when both sides have one; a mismatch in presence is already reported on
  // the line before.
  for (const auto& c : cases) {
    auto e = first_error(unhex(c.wire));
    EXPECT_EQ(e.reason, c.reason) << c.name;
    EXPECT_EQ(e.ty.has_value(), c.ty.has_value()) << c.name;
    if (c.ty && e.ty) {
      EXPECT_EQ(e.ty->value(), *c.ty) << c.name;
    }
  }
}

// A decoding error maps to FRAME_ENCODING_ERROR carrying the undecodable type, which prints as
// <unknown 20>.
TEST(Frame, InvalidFrameBecomesFrameEncodingError) {
  auto e = first_error(unhex("20"));
  auto te = e.to_transport_error();
  EXPECT_EQ(te.code, Code::kFrameEncodingError);
  EXPECT_EQ(te.frame, FrameType(0x20));
  EXPECT_EQ(te.to_string(), "received a frame that was badly formatted in <unknown 20>: invalid frame ID");
}

// The two 0x01 bytes are PINGs delivered before 0x20 fails; after the failure the iterator yields
// nothing more.
TEST(Frame, FramesBeforeAnErrorAreDelivered) {
  auto it = Iter::make(Bytes(unhex("01 01 20 01")));
  EXPECT_TRUE(*it->next());
  EXPECT_TRUE(*it->next());
  auto bad = it->next();
  ASSERT_TRUE(bad);
  EXPECT_FALSE(*bad);
  EXPECT_FALSE(it->next());
}

TEST(Frame, TypeNames) {
  EXPECT_EQ(FrameType(0x20).to_string(), "<unknown 20>");
  EXPECT_EQ(FrameType(0x0d).to_string(), "STREAM");
  EXPECT_EQ(FrameType(0x31).to_string(), "DATAGRAM");
  EXPECT_EQ(FrameType(0xaf).to_string(), "ACK_FREQUENCY");
  // A value that matches no known type prints as its hex value in angle brackets.
  EXPECT_EQ(FrameType(0x1234).to_string(), "<unknown 1234>");
}

TEST(Close, LongReasonIsCutToFitTheLimit) {
  std::string reason(2000, 'r');
  Close close = ConnectionClose{Code::kProtocolViolation, FrameType::kStream, Bytes::copy_from(reason)};
  std::vector<uint8_t> wire;
  close.encode(wire, 1200);
  EXPECT_EQ(wire.size(), 1200u);
  auto frames = decode_all(wire);
  const auto& c = std::get<ConnectionClose>(std::get<Close>(frames[0]));
  // The limit is met exactly. Type, error code and frame type take one byte each, and the reason
  // length needs a two-byte varint, so 1200 - 5 = 1195 reason bytes remain.
  EXPECT_EQ(c.reason.size(), 1200u - 1 - 1 - 1 - 2);
  EXPECT_EQ(c.frame_type, FrameType::kStream);
}

TEST(Close, CutAccountsForRealFieldSizes) {
  // A 4-byte error code: the old rule assumed 1 byte and overran the limit.
  Close app = ApplicationClose{VarInt::from_u32(100000), Bytes::copy_from(std::string(500, 'x'))};
  std::vector<uint8_t> wire;
  app.encode(wire, 100);
  // An error code of 100000 needs a four-byte varint. One type byte, four code bytes and a
  // two-byte length leave 93 reason bytes within the 100-byte limit.
  EXPECT_EQ(wire.size(), 100u);
  // A limit below the fixed fields leaves an empty reason instead of wrapping around.
  wire.clear();
  app.encode(wire, 3);
  auto frames = decode_all(wire);
  EXPECT_TRUE(std::get<ApplicationClose>(std::get<Close>(frames[0])).reason.empty());
  // A short reason is kept whole.
  wire.clear();
  Close small = ConnectionClose{Code::kNoError, std::nullopt, Bytes::copy_from(std::string_view("ok"))};
  small.encode(wire, 1200);
  // The reason fits whole: type 1c, code 0, frame type 0 for none, length 2, then the two reason
  // bytes.
  EXPECT_EQ(hex(wire), "1c0000026f6b");
}

TEST(Datagram, SizeMatchesEncoding) {
  frame::Datagram d{Bytes::copy_from(std::string(100, 'd'))};
  std::vector<uint8_t> wire;
  d.encode(wire);
  EXPECT_EQ(d.size(), wire.size());
  // One type byte, a two-byte varint for the length 100, then the data itself.
  EXPECT_EQ(d.size(), 1u + 2u + 100u);
}

TEST(FrameStats, CountsPerKindAndSaturatesHandshakeDone) {
  FrameStats stats;
  for (int i = 0; i < 300; ++i) stats.record(frame::HandshakeDone{});
  stats.record(frame::Padding{});
  stats.record(frame::MaxStreams{Dir::kUni, 1});
  stats.record(Close(ApplicationClose{}));
  stats.record(Close(ConnectionClose{}));
  // The handshake_done counter stops at 255 rather than wrapping after 300 records; both close
  // variants count under connection_close.
  EXPECT_EQ(stats.handshake_done, 255);
  EXPECT_EQ(stats.max_streams_uni, 1u);
  EXPECT_EQ(stats.max_streams_bidi, 0u);
  EXPECT_EQ(stats.connection_close, 2u);
}

}  // namespace
}  // namespace ferrule::proto
