/*
 * Tests the frame layer: the header's byte order, FrameReader rebuilding frames from input split
 * anywhere, empty bodies, truncation at the end of the stream, and the length limit with its
 * lasting failure. It also tests encode_frame at exactly the limit and one byte over. The drain
 * helper pulls every complete body out of a reader, stopping at the first wait or error.
 */
#include "vorn/wire/frame.h"

#include <gtest/gtest.h>

#include "hex.h"
#include "vorn/wire/codec.h"

namespace vorn::wire {
namespace {

using testing::hex;
using testing::to_hex;

// Calls next until it reports waiting with an empty optional, or until it fails. A failure is
// flagged by the EXPECT and ends the loop without adding a body.
std::vector<Bytes> drain(FrameReader& reader) {
  std::vector<Bytes> bodies;
  for (;;) {
    auto next = reader.next();
    EXPECT_TRUE(next.has_value());
    if (!next.has_value() || !next->has_value()) return bodies;
    bodies.push_back(std::move(**next));
  }
}

TEST(Frame, HeaderIsBigEndianBodyLength) {
  const auto header = frame_header(0x01020304);
  EXPECT_EQ(to_hex(Bytes(header.begin(), header.end())), "01 02 03 04");
  PbMessage ping;
  ping.set_type(LOCAL_PING);
  ping.set_request_id("7");
  // The 5-byte encoding gets the prefix 00 00 00 05.
  auto frame = encode_frame(ping, kLocalFrameLimit);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(to_hex(*frame), "00 00 00 05 08 6A 12 01 37");
}

TEST(Frame, ReaderYieldsEachFrameOnceHoweverTheBytesArrive) {
  // Three frames back to back, the middle one with an empty body; the extra spaces only group the
  // frames for reading.
  const Bytes stream = hex("00 00 00 05 08 6A 12 01 37  00 00 00 00  00 00 00 05 08 64 12 01 31");
  const std::vector<Bytes> expected = {hex("08 6A 12 01 37"), Bytes{}, hex("08 64 12 01 31")};
  // Chunks of the whole stream, 1, 3 and 7 bytes split headers and bodies at different points.
  // Draining after every feed lets feed's compaction run between reads.
  for (std::size_t chunk : {stream.size(), std::size_t{1}, std::size_t{3}, std::size_t{7}}) {
    SCOPED_TRACE(chunk);
    FrameReader reader(kLocalFrameLimit);
    std::vector<Bytes> bodies;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      const std::size_t n = std::min(chunk, stream.size() - at);
      reader.feed(std::span(stream).subspan(at, n));
      for (auto& body : drain(reader)) bodies.push_back(std::move(body));
    }
    EXPECT_EQ(bodies, expected);
    // Every byte was consumed, so nothing is held and finish succeeds.
    EXPECT_TRUE(reader.finish().has_value());
  }
}

// A zero-length body decodes to an envelope with every field at its default.
TEST(Frame, ZeroLengthFrameIsTheDefaultEnvelope) {
  FrameReader reader(kLocalFrameLimit);
  reader.feed(hex("00 00 00 00"));
  auto bodies = drain(reader);
  ASSERT_EQ(bodies.size(), 1u);
  auto m = decode_envelope(bodies[0]);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->type(), UNKNOWN);
  EXPECT_EQ(m->payload_case(), PbMessage::PAYLOAD_NOT_SET);
}

TEST(Frame, StreamEndingInsideAFrameIsTruncated) {
  // The cases are part of a header, a header alone, and a header with part of its body. None
  // yields a body, and finish reports the number of held bytes.
  for (const char* held : {"00", "00 00 00 05", "00 00 00 05 08 6A"}) {
    SCOPED_TRACE(held);
    FrameReader reader(kLocalFrameLimit);
    reader.feed(hex(held));
    EXPECT_TRUE(drain(reader).empty());
    auto end = reader.finish();
    ASSERT_FALSE(end.has_value());
    EXPECT_EQ(end.error().kind, WireError::Kind::truncated);
    EXPECT_EQ(end.error().size, hex(held).size());
  }
}

TEST(Frame, LengthOverTheLimitFailsBeforeAnyBodyAndForGood) {
  struct Case {
    std::uint32_t limit;
    const char* header;
    bool accepted;
  };
  // The limits are inclusive: a length equal to the limit is accepted and one more is refused.
  const Case cases[] = {
      {kLocalFrameLimit, "01 00 00 00", true},    // 16,777,216
      {kLocalFrameLimit, "01 00 00 01", false},   // 16,777,217
      {kApiFrameLimit, "00 A0 00 00", true},      // 10,485,760
      {kApiFrameLimit, "00 A0 00 01", false},     // 10,485,761
      {kApiFrameLimit, "FF FF FF FF", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    const Bytes header = hex(c.header);
    auto length = parse_frame_header(std::span<const std::uint8_t, 4>(header.data(), 4), c.limit);
    EXPECT_EQ(length.has_value(), c.accepted);

    // The reader applies the same check in next(), with only the header fed.
    FrameReader reader(c.limit);
    reader.feed(header);
    auto next = reader.next();
    if (c.accepted) {
      ASSERT_TRUE(next.has_value());
      EXPECT_FALSE(next->has_value());  // waiting for the body
      continue;
    }
    ASSERT_FALSE(next.has_value());
    EXPECT_EQ(next.error().kind, WireError::Kind::too_large);
    // Once a stream can no longer be framed, nothing after it is read either.
    reader.feed(hex("00 00 00 00"));
    EXPECT_FALSE(reader.next().has_value());
    EXPECT_FALSE(reader.finish().has_value());
  }
  auto over = parse_frame_header(std::span<const std::uint8_t, 4>(hex("01 00 00 01").data(), 4),
                                 kLocalFrameLimit);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "message too large: 16777217 bytes");
}

// An upload envelope whose encoding is exactly `size` bytes.
PbMessage envelope_of_size(std::size_t size) {
  PbMessage m;
  m.set_type(CHAT_MEDIA_UPLOAD);
  m.set_request_id("9");
  auto* data = m.mutable_chat_media_upload_request()->mutable_file_data();
  // This starts 16 bytes short of the target to allow for the type, the id and the tags.
  data->assign(size - 16, 'x');
  // Growing the data can lengthen its varint length prefix, so the loop repeats until the encoded
  // size matches exactly.
  while (m.ByteSizeLong() != size) {
    data->resize(data->size() + size - m.ByteSizeLong());
  }
  return m;
}

// For each limit, an envelope of exactly limit bytes frames to header plus limit and reads back
// whole. One byte more is refused by encode_frame, which reports limit + 1 as the size.
TEST(Frame, WholeFramesAtTheLimitPassAndOneByteMoreDoesNot) {
  for (std::uint32_t limit : {kApiFrameLimit, kLocalFrameLimit}) {
    SCOPED_TRACE(limit);
    const PbMessage at_limit = envelope_of_size(limit);
    auto frame = encode_frame(at_limit, limit);
    ASSERT_TRUE(frame.has_value());
    ASSERT_EQ(frame->size(), kFrameHeaderSize + limit);

    FrameReader reader(limit);
    reader.feed(*frame);
    auto bodies = drain(reader);
    ASSERT_EQ(bodies.size(), 1u);
    auto decoded = decode_envelope(bodies[0]);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->chat_media_upload_request().file_data().size(),
              at_limit.chat_media_upload_request().file_data().size());

    auto over = encode_frame(envelope_of_size(limit + 1), limit);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().kind, WireError::Kind::too_large);
    EXPECT_EQ(over.error().size, limit + 1u);
  }
}

}  // namespace
}  // namespace vorn::wire
