/*
 * Tests the varint codec against known encodings and at every width boundary. Also covers Reader's
 * failure behaviour on short input, big-endian fixed-width integers, and varints written at a
 * forced width.
 */
#include <gtest/gtest.h>

#include "ferrule/proto/coding.h"
#include "ferrule/proto/varint.h"
#include "support/hex.h"

namespace ferrule::proto {
namespace {

using test::hex;
using test::unhex;

TEST(VarInt, DecodesRfc9000SampleEncodings) {
  struct Case {
    const char* wire;
    uint64_t value;
  };
  const Case cases[] = {
      {"c2197c5eff14e88c", 151288809941952652ull},
      {"9d7f3e7d", 494878333},
      {"7bbd", 15293},
      {"25", 37},
      {"4025", 37},  // a two-byte form of a one-byte value is accepted
  };
  for (const auto& c : cases) {
    auto bytes = unhex(c.wire);
    Reader r(bytes);
    auto v = r.get<VarInt>();
    ASSERT_TRUE(v) << c.wire;
    EXPECT_EQ(v->into_inner(), c.value) << c.wire;
    EXPECT_FALSE(r.has_remaining()) << c.wire;
  }
}

// Each pair of cases straddles a width change: 63/64 moves from one byte to two, 16383/16384 from
// two to four, and 2^30 - 1/2^30 from four to eight.
TEST(VarInt, EncodesShortestFormAtEveryBoundary) {
  struct Case {
    uint64_t value;
    const char* wire;
  };
  const Case cases[] = {
      {0, "00"},
      {63, "3f"},
      {64, "4040"},
      {15293, "7bbd"},
      {16383, "7fff"},
      {16384, "80004000"},
      {494878333, "9d7f3e7d"},
      {1073741823, "bfffffff"},
      {1073741824, "c000000040000000"},
      {151288809941952652ull, "c2197c5eff14e88c"},
      {VarInt::kMaxValue, "ffffffffffffffff"},
  };
  for (const auto& c : cases) {
    auto v = VarInt::from_u64(c.value);
    ASSERT_TRUE(v);
    std::vector<uint8_t> buf;
    write(buf, *v);
    EXPECT_EQ(hex(buf), c.wire) << c.value;
    // size() must predict the written length exactly.
    EXPECT_EQ(v->size(), buf.size());
    Reader r(buf);
    EXPECT_EQ(r.get_var().value(), c.value);
  }
}

TEST(VarInt, RejectsValuesFromTwoToTheSixtyTwo) {
  // 2^62 is the first value outside the 62-bit range, so it must fail.
  auto v = VarInt::from_u64(uint64_t{1} << 62);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "value too large for varint encoding");
  // from_u128 rejects 2^64 rather than truncating it to a 64-bit zero.
  EXPECT_FALSE(VarInt::from_u128(static_cast<unsigned __int128>(1) << 64));
  EXPECT_EQ(VarInt::from_u128(5).value().into_inner(), 5u);
}

TEST(Reader, ShortReadsAreUnexpectedEnd) {
  // The first byte's top bits announce a four-byte varint, but only two bytes are present.
  auto two = unhex("8000");
  Reader r(two);
  auto v = r.get_var();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "unexpected end of buffer");
  EXPECT_EQ(r.position(), 1u);  // the length byte stays consumed

  Reader empty(std::span<const uint8_t>{});
  EXPECT_FALSE(empty.get_var());
  EXPECT_FALSE(empty.get_u8());

  auto seven = unhex("01020304050607");
  Reader r64(seven);
  EXPECT_FALSE(r64.get<uint64_t>());
  // Neither the failed get<uint64_t> nor the failed take(8) consumes anything, which is why
  // take(7) still succeeds on all seven bytes.
  EXPECT_FALSE(r64.take(8));
  EXPECT_TRUE(r64.take(7));
}

TEST(Reader, FixedWidthIntegersAreBigEndian) {
  std::vector<uint8_t> buf;
  write<uint8_t>(buf, 0x01);
  write<uint16_t>(buf, 0x0203);
  write<uint32_t>(buf, 0x04050607);
  write<uint64_t>(buf, 0x08090a0b0c0d0e0full);
  // Every width is written most significant byte first.
  EXPECT_EQ(hex(buf), "0102030405060708090a0b0c0d0e0f");
  Reader r(buf);
  EXPECT_EQ(r.get<uint8_t>().value(), 0x01);
  EXPECT_EQ(r.get<uint16_t>().value(), 0x0203);
  EXPECT_EQ(r.get<uint32_t>().value(), 0x04050607u);
  EXPECT_EQ(r.get<uint64_t>().value(), 0x08090a0b0c0d0e0full);
}

TEST(Writer, SizedVarintKeepsItsWidth) {
  std::vector<uint8_t> buf;
  // 37 forced to two bytes is 4025, and 5 forced to eight bytes is c000000000000005.
  write_var_sized(buf, 37, 2);
  write_var_sized(buf, 5, 8);
  EXPECT_EQ(hex(buf), "4025c000000000000005");
}

}  // namespace
}  // namespace ferrule::proto
