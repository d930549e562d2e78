// The endpoint's receive buffers: datagrams are slices of the batch they came in, a batch is
// received into again only when none of its slices is left, and while unread data holds every
// buffer, datagrams are copied out instead.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "recv_buffers.h"

namespace ferrule::detail {
namespace {

// Receives `fill` into slot 0 of the next batch, as the socket would; the datagram.
proto::BytesMut receive(RecvBuffers& b, uint8_t fill, size_t len = 100) {
  const auto slots = b.next();
  std::memset(slots[0].data(), fill, len);
  return b.take(slots[0].first(len));
}

bool all(const proto::Bytes& d, uint8_t v) {
  for (uint8_t x : d) {
    if (x != v) return false;
  }
  return true;
}

TEST(RecvBuffers, ASliceKeepsItsBatchFromBeingReceivedIntoAgain) {
  RecvBuffers b(1500, 4, 8);
  const proto::Bytes first = receive(b, 1).freeze();
  // The first batch is still held: the next one goes elsewhere.
  proto::Bytes second = receive(b, 2).freeze();
  EXPECT_EQ(b.buffers(), 2u);
  EXPECT_TRUE(all(first, 1));
  EXPECT_TRUE(all(second, 2));

  // Once every slice of a batch is gone, its buffer is used again rather than a new one.
  second = proto::Bytes();
  const proto::Bytes third = receive(b, 3).freeze();
  EXPECT_EQ(b.buffers(), 2u);
  EXPECT_TRUE(all(first, 1));
  EXPECT_TRUE(all(third, 3));
}

TEST(RecvBuffers, SlicesOfOneBatchAreDisjoint) {
  RecvBuffers b(1500, 4, 8);
  const auto slots = b.next();
  std::vector<proto::BytesMut> datagrams;
  for (size_t i = 0; i < slots.size(); ++i) {
    std::memset(slots[i].data(), static_cast<int>(i + 1), 1500);
    // Two datagrams coalesced into one slot.
    datagrams.push_back(b.take(slots[i].first(700)));
    datagrams.push_back(b.take(slots[i].subspan(700, 800)));
  }
  for (size_t i = 0; i < datagrams.size(); ++i) {
    datagrams[i][0] = static_cast<uint8_t>(0xa0 + i);  // written in place, as decryption does
  }
  for (size_t i = 0; i < datagrams.size(); ++i) {
    EXPECT_EQ(datagrams[i][0], static_cast<uint8_t>(0xa0 + i));
    EXPECT_EQ(datagrams[i][1], static_cast<uint8_t>(i / 2 + 1));
  }
}

TEST(RecvBuffers, WhenUnreadDataHoldsEveryBufferDatagramsAreCopiedOut) {
  RecvBuffers b(1500, 4, 2);
  std::vector<proto::Bytes> held = {receive(b, 1).freeze(), receive(b, 2).freeze()};
  EXPECT_FALSE(b.copying());
  // No third buffer: this batch lands in the endpoint's own one and is copied, so it can be
  // received into at once without harm to what was taken from it.
  const proto::Bytes copied = receive(b, 3).freeze();
  EXPECT_TRUE(b.copying());
  EXPECT_EQ(b.buffers(), 2u);
  const proto::Bytes next = receive(b, 4).freeze();
  EXPECT_TRUE(all(copied, 3));
  EXPECT_TRUE(all(next, 4));
  EXPECT_TRUE(all(held[0], 1));
  EXPECT_TRUE(all(held[1], 2));

  // A buffer whose data was read (here on another thread) takes batches again.
  std::thread reader([d = std::move(held[0])]() mutable { d = proto::Bytes(); });
  reader.join();
  const proto::Bytes shared = receive(b, 5).freeze();
  EXPECT_FALSE(b.copying());
  EXPECT_TRUE(all(shared, 5));
  EXPECT_TRUE(all(held[1], 2));
}

}  // namespace
}  // namespace ferrule::detail
