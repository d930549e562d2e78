/*
 * Tests the packet-level decoder and packet numbers. `PartialDecode::make` parses the invariant
 * header of the first packet in a datagram and returns any coalesced remainder, or a
 * `PacketDecodeError` that is either an invalid-header reason or an unsupported version carrying
 * both connection IDs. `finish` then removes header protection, and it fails when a packet needs a
 * header key and none is given. `PacketNumber` expands truncated numbers against an expected value
 * and picks an encoding length when sending.
 */
#include <gtest/gtest.h>

#include <vector>

#include "ferrule/proto/crypto/packet_protection.h"
#include "ferrule/proto/packet.h"
#include "support/hex.h"
#include "vorn/oslog/log.h"

namespace ferrule::proto {
namespace {

using test::hex;
using test::unhex;

// The only supported version in these tests is QUIC v1.
const uint32_t kV1[] = {1};

// `cid_len` is the local connection ID length used to parse short headers. `grease` allows the
// fixed bit to be cleared.
vorn::Result<PartialDecode::Split, PacketDecodeError> decode(const std::string& wire, size_t cid_len = 8,
                                                             bool grease = false) {
  return PartialDecode::make(BytesMut(unhex(wire)), cid_len, kV1, grease);
}

// Reduces a result to one comparable string: the bare reason for invalid headers, the full message
// for other errors, and a marker when decoding succeeded.
std::string invalid_reason(const vorn::Result<PartialDecode::Split, PacketDecodeError>& r) {
  if (r) return "<decoded>";
  if (const auto* i = r.error().invalid_header()) return std::string(i->reason);
  return r.error().to_string();
}

TEST(PartialDecode, MalformedHeadersGiveTheirReason) {
  struct Case {
    const char* name;
    std::string wire;
    size_t cid_len;
    std::string reason;
  };
  // A length byte followed by 20 bytes, 20 being the largest length accepted.
  const std::string cid20 = "14" + std::string(40, 'a');
  const Case cases[] = {
      {"empty datagram", "", 8, "unexpected end of packet"},
      {"fixed bit unset", "80 00000001 00 00", 8, "fixed bit unset"},
      {"short header too small", "40 0102030405", 8, "packet too small"},
      {"cid length 21", "c0 00000001 15" + std::string(42, 'a') + " 00", 0, "malformed cid"},
      {"cid bytes missing", "c0 00000001 08 0102", 0, "malformed cid"},
      {"version truncated", "c0 0000", 0, "unexpected end of packet"},
      {"token out of bounds", "c0 00000001 00 00 05 0102", 0, "token out of bounds"},
      {"initial length missing", "c0 00000001 00 00 00", 0, "unexpected end of packet"},
      {"length beyond datagram", "e0 00000001 00 00 05 01020304", 0,
       "packet too short to contain payload length"},
  };
  // Each case pins the exact reason text, so rewording an error message in the decoder breaks this
  // test.
  for (const auto& c : cases) EXPECT_EQ(invalid_reason(decode(c.wire, c.cid_len)), c.reason) << c.name;

  // 20 and 0 are both acceptable CID lengths.
  auto ok = decode("e0 00000001 " + cid20 + " 00 01 aa", 0);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->packet.dst_cid().size(), 20u);
  EXPECT_TRUE(ok->packet.is_0rtt() == false);
}

TEST(PartialDecode, SplitsCoalescedPackets) {
  // An Initial with a 3-byte body, then a Handshake packet.
  const std::string initial = "c0 00000001 00 00 00 03 aabbcc";
  const std::string handshake = "e0 00000001 00 00 02 ddee";
  auto first = decode(initial + handshake, 0);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->packet.is_initial());
  // The 12 bytes cover the whole Initial, its header plus the 3-byte body, so the remainder starts
  // exactly at the Handshake packet.
  EXPECT_EQ(first->packet.len(), 12u);
  ASSERT_TRUE(first->rest);
  EXPECT_EQ(hex(first->rest->span()), "e0000000010000" "02ddee");
  // The remainder is decoded like a fresh datagram, which is how a receiver walks through
  // coalesced packets.
  auto second = PartialDecode::make(std::move(*first->rest), 0, kV1, false);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->packet.space(), SpaceId::kHandshake);
  EXPECT_FALSE(second->rest);

  // One byte short of the announced length.
  EXPECT_EQ(invalid_reason(decode("e0 00000001 00 00 03 ddee", 0)), "packet too short to contain payload length");
}

TEST(PartialDecode, VersionZeroIsAlwaysVersionNegotiation) {
  const uint32_t with_zero[] = {0, 1};
  // Version 0 appears in the supported list here, yet the packet must still be read as Version
  // Negotiation.
  auto r = PartialDecode::make(BytesMut(unhex("ff 00000000 01 aa 01 bb 00000001 ff00001d")), 0, with_zero, false);
  ASSERT_TRUE(r);
  // Version Negotiation has no packet number space.
  EXPECT_EQ(r->packet.space(), std::nullopt);
  auto p = std::move(r->packet).finish(nullptr);
  ASSERT_TRUE(p);
  const auto& vn = std::get<VersionNegotiateHeader>(p->header);
  // `random` keeps the low seven bits of the first byte, here 0xff masked to 0x7f.
  EXPECT_EQ(vn.random, 0x7f);
  EXPECT_EQ(vn.dst_cid.to_string(), "aa");
  // The payload is the list of offered versions, left as raw bytes.
  EXPECT_EQ(hex(p->payload.span()), "00000001ff00001d");
}

TEST(PartialDecode, UnsupportedVersionCarriesBothIds) {
  auto r = decode("c0 1a2a3a4a 01 aa 01 bb", 0);
  ASSERT_FALSE(r);
  const auto* u = r.error().unsupported_version();
  ASSERT_TRUE(u);
  EXPECT_EQ(u->version, 0x1a2a3a4au);
  EXPECT_EQ(u->dst_cid.to_string(), "aa");
  EXPECT_EQ(u->src_cid.to_string(), "bb");
  // The version is printed as eight hex digits.
  EXPECT_EQ(r.error().to_string(), "unsupported version 1a2a3a4a");
  EXPECT_EQ(PacketDecodeError::invalid("fixed bit unset").to_string(), "invalid header: fixed bit unset");
}

TEST(PartialDecode, ClearedFixedBitNeedsGreasing) {
  const std::string wire = "01 0102030405060708 00";
  EXPECT_EQ(invalid_reason(decode(wire, 8, false)), "fixed bit unset");
  auto r = decode(wire, 8, true);
  ASSERT_TRUE(r);
  // With greasing allowed, a first byte with both the long-header bit and the fixed bit cleared
  // parses as a short header.
  EXPECT_FALSE(r->packet.has_long_header());
}

TEST(PartialDecode, FinishWithoutKeyFailsAndLogs) {
  auto r = decode("40 0102030405060708 00000000000000000000000000000000000000", 8);
  ASSERT_TRUE(r);
  // Short and Initial packets both carry header protection, so `finish` with no key fails and
  // names the packet type.
  auto p = std::move(r->packet).finish(nullptr);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().to_string(), "invalid header: missing header crypto for Short packet");

  auto initial = decode("c0 00000001 00 00 00 14 0000000000000000000000000000000000000000", 0);
  ASSERT_TRUE(initial);
  auto pi = std::move(initial->packet).finish(nullptr);
  ASSERT_FALSE(pi);
  EXPECT_EQ(pi.error().to_string(), "invalid header: missing header crypto for Initial packet");
}

TEST(PartialDecode, TooShortForHeaderProtectionSample) {
  auto keys = crypto::initial_keys(crypto::Variant::kV1, ConnectionId(), Side::kServer);
  ASSERT_TRUE(keys);
  // pn offset 9: needs 9 + 4 + 16 = 29 bytes; give 28.
  auto r = decode("40 0102030405060708 " + std::string(2 * 19, '0'), 8);
  ASSERT_TRUE(r);
  auto p = std::move(r->packet).finish(keys->header.remote.get());
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().to_string(), "invalid header: packet too short to extract header protection sample");
}

TEST(PacketNumber, ExpandsAsInRfc9000AppendixA3) {
  // largest 0xa82f30ea, truncated 0x9b32 in 16 bits -> 0xa82f9b32.
  EXPECT_EQ(PacketNumber(0x9b32, 2).expand(0xa82f30ea + 1), 0xa82f9b32u);
  struct Case {
    uint64_t truncated;
    uint8_t len;
    uint64_t expected;
    uint64_t full;
  };
  // For 1-byte numbers the window is 0x100 and half of it is 0x80. The candidate shares the
  // expected value's upper bits, e.g. 0x141 for 0x41 near 0x1c0. A candidate at or below expected
  // minus half the window (0x140) moves up by 0x100, and one above expected plus half the window
  // (0x180) moves down.
  const Case cases[] = {
      {0x00, 1, 0xff, 0x100},   // wraps forward
      {0xff, 1, 0x100, 0xff},   // just behind
      {0x41, 1, 0x1c0, 0x141},  // just above expected - hwin: not moved up by a window
      {0x40, 1, 0x1c0, 0x240},  // exactly expected - hwin: moved up
      {0x81, 1, 0x100, 0x81},   // more than hwin above expected: moved down
      {0x05, 1, 0x00, 0x05},
      {0xfffe, 2, 0x10000, 0xfffe},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PacketNumber(c.truncated, c.len).expand(c.expected), c.full)
        << c.truncated << " near " << c.expected;
  }
}

TEST(PacketNumber, ChoosesLengthFromDistanceToAcked) {
  // A 1-byte number is enough for a distance of 10 from the largest acknowledged, but 200 needs 2
  // bytes.
  EXPECT_EQ(PacketNumber::for_sending(10, 0).len(), 1u);
  EXPECT_EQ(PacketNumber::for_sending(200, 0).len(), 2u);
  EXPECT_EQ(PacketNumber::for_sending(0xa82f9b32, 0xa82f30ea).len(), 2u);
  auto pn = PacketNumber::for_sending(0x12345678, 0);
  std::vector<uint8_t> out;
  // Four bytes are chosen for a distance of 0x12345678, and the number is encoded big-endian.
  pn.encode(out);
  EXPECT_EQ(hex(out), "12345678");
}

}  // namespace
}  // namespace ferrule::proto
