/*
 * Checks that Bytes and BytesMut slice, split and freeze by sharing one buffer rather than
 * copying. Also checks that ConnectionId prints as lowercase hex and compares and hashes by value.
 */
#include <gtest/gtest.h>

#include "ferrule/proto/bytes.h"
#include "ferrule/proto/connection_id.h"
#include "support/hex.h"

namespace ferrule::proto {
namespace {

TEST(Bytes, SlicesShareTheStorage) {
  std::vector<uint8_t> v{1, 2, 3, 4, 5, 6};
  const uint8_t* storage = v.data();
  Bytes b(std::move(v));
  EXPECT_EQ(b.data(), storage);  // moved in, not copied

  Bytes mid = b.slice(2, 5);
  EXPECT_EQ(mid.data(), storage + 2);
  EXPECT_EQ(mid.to_vector(), (std::vector<uint8_t>{3, 4, 5}));

  // split_to(2) moves the first two bytes out, leaving b as {3, 4, 5, 6}. split_off(3) then keeps
  // the first three bytes, so b ends equal to mid.
  Bytes head = b.split_to(2);
  EXPECT_EQ(head.to_vector(), (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(b.to_vector(), (std::vector<uint8_t>{3, 4, 5, 6}));
  Bytes tail = b.split_off(3);
  EXPECT_EQ(tail.to_vector(), (std::vector<uint8_t>{6}));
  EXPECT_EQ(b, mid);
}

TEST(Bytes, SliceOutlivesTheOriginal) {
  Bytes part;
  {
    Bytes whole = Bytes::copy_from(std::string_view("hello world"));
    // The slice keeps the shared storage alive after whole is destroyed.
    part = whole.slice(6, 11);
  }
  EXPECT_EQ(part.as_string_view(), "world");
}

TEST(BytesMut, SplitPartsAreIndependentlyMutableAndFreezeWithoutCopy) {
  BytesMut m(std::vector<uint8_t>{1, 2, 3, 4});
  BytesMut head = m.split_to(1);
  head[0] = 9;
  m[0] = 8;
  const uint8_t* where = m.data();
  Bytes frozen = std::move(m).freeze();
  // Freezing the remaining half reuses its buffer, and writes through either half stay separate.
  EXPECT_EQ(frozen.data(), where);
  EXPECT_EQ(frozen.to_vector(), (std::vector<uint8_t>{8, 3, 4}));
  EXPECT_EQ(std::move(head).freeze().to_vector(), (std::vector<uint8_t>{9}));
}

TEST(ConnectionId, PrintsLowercaseHexAndComparesByValue) {
  auto raw = test::unhex("8394c8f03e515708");
  ConnectionId a(raw);
  EXPECT_EQ(a.to_string(), "8394c8f03e515708");
  EXPECT_EQ(a.size(), 8u);
  EXPECT_EQ(a, ConnectionId(raw));
  // The same leading bytes with a shorter length compare unequal.
  EXPECT_NE(a, ConnectionId(std::span(raw).first(7)));
  EXPECT_EQ(ConnectionId().to_string(), "");
  EXPECT_EQ(std::hash<ConnectionId>{}(a), std::hash<ConnectionId>{}(ConnectionId(raw)));
}

}  // namespace
}  // namespace ferrule::proto
