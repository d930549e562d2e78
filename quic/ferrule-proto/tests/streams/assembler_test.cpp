/*
 * Tests the Assembler that rebuilds a received stream from chunks inserted at offsets. Ordered
 * reads hand out bytes only from the read offset on, without gaps. Unordered reads hand out any
 * buffered new bytes at once. Overlaps and duplicates are trimmed so each byte is delivered once,
 * and memory held by small chunks charged with large allocations is compacted. Each insert uses
 * data(), whose bytes depend on their stream offset, so a read's content shows where it came from.
 * Once reads turn unordered, ensure_ordering refuses a return to ordered.
 */
#include "ferrule/proto/connection/streams/assembler.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace ferrule::proto {
namespace {

// Stream bytes carry their offset, so a chunk shows where it came from.
Bytes data(uint64_t offset, size_t len) {
  std::vector<uint8_t> v(len);
  // Byte values depend only on the absolute offset, so two inserts at the same offset agree and
  // any chunk can be checked against data(offset, length).
  for (size_t i = 0; i < len; ++i) v[i] = static_cast<uint8_t>((offset + i) % 251);
  return Bytes(std::move(v));
}

// One scripted operation: an insert, or a read with what it should return.
struct Step {
  enum Kind { kInsert, kRead, kReadUnordered } kind;
  uint64_t offset = 0;  // insert: where; read: the expected chunk's offset
  size_t len = 0;       // insert: how much; read: the expected length
  bool none = false;    // read: nothing expected
  // Read limit passed to read; SIZE_MAX means no limit.
  size_t max = SIZE_MAX;
};
Step insert(uint64_t off, size_t len) { return {Step::kInsert, off, len}; }
Step read(uint64_t off, size_t len, size_t max = SIZE_MAX) { return {Step::kRead, off, len, false, max}; }
Step read_none() { return {Step::kRead, 0, 0, true}; }
Step uread(uint64_t off, size_t len) { return {Step::kReadUnordered, off, len}; }
Step uread_none() { return {Step::kReadUnordered, 0, 0, true}; }

// A named script and the read offset and buffered bytes expected after it.
struct Case {
  std::string name;
  std::vector<Step> steps;
  uint64_t bytes_read;
  size_t buffered;
};

TEST(Assembler, ReadsInOrderAndOutOfOrderAsTheCallerAsks) {
  // Example: in the overlap case, [0, 6) then [4, 12) leaves only [6, 12) new, and [2, 5) adds
  // nothing, so reads yield 0..6, then 6..12.
  const std::vector<Case> cases = {
      {"gap waits for the missing bytes",
       {insert(10, 10), read_none(), insert(0, 10), read(0, 10), read(10, 10), read_none()}, 20, 0},
      {"overlap with consumed bytes yields only the rest",
       {insert(0, 10), read(0, 5, 5), insert(0, 10), read(5, 5), read_none()}, 10, 0},
      {"duplicate wholly below the read offset is dropped on insert",
       {insert(0, 10), read(0, 10), insert(2, 5)}, 10, 0},
      {"longest chunk at one offset wins, the shorter is dropped later",
       {insert(0, 5), insert(0, 10), read(0, 10), read_none()}, 10, 0},
      {"overlapping frames are cut to what is new",
       {insert(0, 6), insert(4, 8), insert(2, 3), read(0, 6), read(6, 6), read_none()}, 12, 0},
      {"zero-length read returns an empty chunk and changes nothing",
       {insert(0, 10), read(0, 0, 0), read(0, 10)}, 10, 0},
      {"unordered keeps only the new part of an overlap",
       {insert(0, 10), insert(5, 10), uread(0, 10), uread(10, 5), uread_none()}, 15, 0},
      {"unordered returns data beyond a gap at once",
       {insert(10, 5), uread(10, 5), insert(0, 12), uread(0, 10), uread_none()}, 15, 0},
      {"switching to unordered does not deliver stale duplicates again",
       {insert(0, 10), insert(0, 5), read(0, 10), uread_none(), insert(5, 10), uread(10, 5)}, 15, 0},
      {"unordered drops a late duplicate of data already read",
       {insert(0, 4), uread(0, 4), insert(0, 8), uread(4, 4), uread_none()}, 8, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Assembler a;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& s = c.steps[i];
      if (s.kind == Step::kInsert) {
        // The third argument is the allocation charged to the chunk; here it equals the length.
        a.insert(s.offset, data(s.offset, s.len), s.len);
        continue;
      }
      const bool ordered = s.kind == Step::kRead;
      // Every script reads ordered before unordered, never back, so the switch is always granted.
      ASSERT_TRUE(a.ensure_ordering(ordered));
      std::optional<Chunk> chunk = a.read(s.max, ordered);
      if (s.none) {
        // The message is built only when the check fails, that is when a chunk came back, so the
        // dereference has a value.
        EXPECT_FALSE(chunk) << "offset " << chunk->offset;
        continue;
      }
      ASSERT_TRUE(chunk);
      EXPECT_EQ(chunk->offset, s.offset);
      EXPECT_EQ(chunk->bytes.size(), s.len);
      // Matching bytes prove the chunk came from the offset it reports.
      EXPECT_TRUE(chunk->bytes == data(s.offset, s.len));
    }
    EXPECT_EQ(a.bytes_read(), c.bytes_read);
    EXPECT_EQ(a.buffered(), c.buffered);
  }
}

// Inserts 200 ten-byte frames in several arrival orders and read patterns, checks that reads come
// out contiguous, and checks that the end leaves nothing buffered or allocated.
TEST(Assembler, DeliversTheWholeStreamWhateverTheArrivalOrder) {
  constexpr uint64_t kFrames = 200;
  constexpr size_t kFrameLen = 10;
  std::vector<uint64_t> in_order, reversed, swapped_pairs;
  for (uint64_t i = 0; i < kFrames; ++i) {
    in_order.push_back(i);
    reversed.push_back(kFrames - 1 - i);
    // i ^ 1 swaps each pair: 1, 0, 3, 2 and so on.
    swapped_pairs.push_back(i ^ 1);
  }
  struct Order {
    std::string name;
    std::vector<uint64_t> frames;  // frame numbers in arrival order
    size_t read_every;             // one read after every this many frames
    size_t read_max;
  };
  const std::vector<Order> orders = {
      {"in order, read at the end", in_order, kFrames, SIZE_MAX},
      {"reversed, read at the end", reversed, kFrames, SIZE_MAX},
      {"pairs swapped, read as they come", swapped_pairs, 1, SIZE_MAX},
      {"in order, reads shorter than a frame", in_order, 1, 7},
      {"a reader that falls behind", in_order, 2, SIZE_MAX},
      {"reversed, a reader that keeps trying", reversed, 1, 7},
  };
  for (const Order& o : orders) {
    SCOPED_TRACE(o.name);
    Assembler a;
    uint64_t next = 0;
    // Returns whether a chunk came back and checks that it starts where the last one ended.
    auto read_one = [&] {
      std::optional<Chunk> c = a.read(o.read_max, true);
      if (!c) return false;
      EXPECT_EQ(c->offset, next);
      EXPECT_TRUE(c->bytes == data(next, c->bytes.size()));
      next += c->bytes.size();
      return true;
    };
    for (size_t i = 0; i < o.frames.size(); ++i) {
      const uint64_t offset = o.frames[i] * kFrameLen;
      a.insert(offset, data(offset, kFrameLen), kFrameLen);
      // With read_every 2 only one read follows every two frames, so data piles up until the final
      // drain.
      if ((i + 1) % o.read_every == 0) read_one();
    }
    // Drains whatever the reads during arrival left behind.
    while (read_one()) {
    }
    EXPECT_EQ(next, kFrames * kFrameLen);
    EXPECT_EQ(a.bytes_read(), kFrames * kFrameLen);
    EXPECT_EQ(a.buffered(), 0u);
    EXPECT_EQ(a.allocated(), 0u);
  }
}

TEST(Assembler, DuplicateBelowReadOffsetLeavesBufferedUnchanged) {
  Assembler a;
  a.insert(0, data(0, 10), 10);
  a.insert(10, data(10, 10), 10);
  ASSERT_TRUE(a.read(10, true));
  // [3, 8) lies below read offset 10 and is dropped; only the unread [10, 20) stays buffered.
  a.insert(3, data(3, 5), 5);
  EXPECT_EQ(a.buffered(), 10u);
}

TEST(Assembler, OrderedReadAfterUnorderedIsRefused) {
  Assembler a;
  ASSERT_TRUE(a.ensure_ordering(true));
  ASSERT_TRUE(a.ensure_ordering(false));
  EXPECT_FALSE(a.ensure_ordering(true));
  EXPECT_TRUE(a.ensure_ordering(false));
}

TEST(Assembler, CompactsTinyFramesThatPinLargeDatagrams) {
  Assembler a;
  // Each 1-byte chunk is charged 1200, and 27 × 1199 = 32,373 is still under 32,768, so nothing is
  // compacted yet.
  for (uint64_t i = 0; i < 27; ++i) a.insert(i, data(i, 1), 1200);
  EXPECT_EQ(a.allocated(), 27u * 1200);
  // Over-allocation 28 x 1199 now exceeds 32,768.
  a.insert(27, data(27, 1), 1200);
  // After compaction the allocation equals the 28 bytes actually buffered.
  EXPECT_EQ(a.allocated(), a.buffered());
  EXPECT_EQ(a.buffered(), 28u);

  for (uint64_t i = 28; i < 1000; ++i) a.insert(i, data(i, 1), 1200);
  // As chunks keep arriving, the allocation stays within the buffered bytes plus the 32,768
  // threshold plus half again the buffered size.
  EXPECT_LE(a.allocated(), a.buffered() + 32'768 + a.buffered() * 3 / 2);
  uint64_t next = 0;
  while (std::optional<Chunk> c = a.read(SIZE_MAX, true)) {
    ASSERT_EQ(c->offset, next);
    ASSERT_TRUE(c->bytes == data(next, c->bytes.size()));
    next += c->bytes.size();
  }
  EXPECT_EQ(next, 1000u);
  EXPECT_EQ(a.buffered(), 0u);
  EXPECT_EQ(a.allocated(), 0u);
}

TEST(Assembler, ClearKeepsTheReadOffset) {
  Assembler a;
  a.insert(0, data(0, 10), 10);
  ASSERT_TRUE(a.read(4, true));
  // A 5-byte chunk charged 100 shows that clear also releases allocation, not just data.
  a.insert(20, data(20, 5), 100);
  a.clear();
  EXPECT_EQ(a.bytes_read(), 4u);
  // end is the highest offset seen, 20 + 5 = 25, and clear leaves it in place.
  EXPECT_EQ(a.end(), 25u);
  EXPECT_EQ(a.buffered(), 0u);
  EXPECT_EQ(a.allocated(), 0u);
  EXPECT_FALSE(a.read(SIZE_MAX, true));
}

}  // namespace
}  // namespace ferrule::proto
