/*
 * Tests two sets of integers kept as sorted half-open ranges that merge when they touch or
 * overlap, and Dedup, which marks numbers as seen. ArrayRangeSet holds two ranges inline and moves
 * to the heap on the third, never back. RangeSet adds neighbour lookup, removal, pop_min and a
 * replace cursor that reports overlapping parts while merging. Dedup tracks the next expected
 * number and a window behind the highest one seen. Anything left of that window counts as a
 * duplicate.
 */
#include <gtest/gtest.h>

#include <vector>

#include "ferrule/proto/range_set/array_range_set.h"
#include "ferrule/proto/range_set/dedup.h"
#include "ferrule/proto/range_set/range_set.h"

namespace ferrule::proto {
namespace {

std::vector<Range> ranges(const ArrayRangeSet& s) { return {s.begin(), s.end()}; }
// RangeSet's elements are unpacked into start and end and rebuilt as Range.
std::vector<Range> ranges(const RangeSet& s) {
  std::vector<Range> out;
  for (auto [a, b] : s) out.push_back({a, b});
  return out;
}

// insert_one returns true only when the set changes, and an empty range changes nothing. Ranges
// are half-open, so max is 8 − 1 = 7.
TEST(ArrayRangeSet, MergesAdjacentNumbersAndKeepsGaps) {
  ArrayRangeSet s;
  EXPECT_TRUE(s.insert_one(5));
  EXPECT_TRUE(s.insert_one(7));
  EXPECT_TRUE(s.insert_one(6));
  EXPECT_EQ(ranges(s), (std::vector<Range>{{5, 8}}));
  EXPECT_FALSE(s.insert_one(6));
  EXPECT_FALSE(s.insert({}));
  EXPECT_TRUE(s.insert_one(1));
  EXPECT_EQ(s.debug_string(), "[1..2, 5..8]");
  EXPECT_FALSE(s.on_heap());
  EXPECT_EQ(s.max(), 7u);
  EXPECT_TRUE(s.contains(6));
  EXPECT_FALSE(s.contains(3));
}

TEST(ArrayRangeSet, ThirdRangeMovesToHeapAndBridgingRangeMergesAll) {
  ArrayRangeSet s;
  s.insert({1, 2});
  s.insert({5, 8});
  s.insert({10, 12});
  EXPECT_TRUE(s.on_heap());
  EXPECT_EQ(s.size(), 3u);
  // [0, 11) overlaps all three ranges and touches [10, 12), so everything merges into [0, 12).
  EXPECT_TRUE(s.insert({0, 11}));
  EXPECT_EQ(ranges(s), (std::vector<Range>{{0, 12}}));
  EXPECT_TRUE(s.on_heap());  // it does not move back
  std::vector<uint64_t> elems;
  ArrayRangeSet t;
  t.insert({1, 3});
  t.insert({6, 7});
  // elements() lists each integer: [1, 3) gives 1 and 2, and [6, 7) gives 6.
  for (uint64_t n : t.elements()) elems.push_back(n);
  EXPECT_EQ(elems, (std::vector<uint64_t>{1, 2, 6}));
}

TEST(ArrayRangeSet, RemoveBelowCutsAndDrops) {
  ArrayRangeSet s;
  s.insert({1, 2});
  s.insert({5, 8});
  // The cut trims [5, 8) to [6, 8) and drops [1, 2) whole; a lower bound changes nothing, a higher
  // one empties the set.
  s.remove_below(6);
  EXPECT_EQ(ranges(s), (std::vector<Range>{{6, 8}}));
  s.remove_below(2);
  EXPECT_EQ(ranges(s), (std::vector<Range>{{6, 8}}));
  s.remove_below(100);
  EXPECT_TRUE(s.empty());
}

TEST(RangeSet, InsertFillsGapBetweenNeighbours) {
  RangeSet s;
  s.insert({0, 10});
  s.insert({20, 30});
  // insert returns false when the range is already covered.
  EXPECT_FALSE(s.insert({2, 8}));
  // [10, 20) touches both neighbours, so the three become one.
  EXPECT_TRUE(s.insert({10, 20}));
  EXPECT_EQ(ranges(s), (std::vector<Range>{{0, 30}}));
  EXPECT_EQ(s.pred(15), (Range{0, 30}));
  EXPECT_EQ(s.succ(0), std::nullopt);
}

TEST(RangeSet, ReplaceYieldsPartsAlreadyPresent) {
  RangeSet s;
  s.insert({0, 10});
  s.insert({20, 30});
  std::vector<Range> parts;
  {
    // The cursor lives in its own block so it is gone before the set is read back.
    auto r = s.replace({5, 25});
    while (auto p = r.next()) parts.push_back(*p);
  }
  // Only the parts of [5, 25) that were already present come out; the set still ends up holding
  // the union.
  EXPECT_EQ(parts, (std::vector<Range>{{5, 10}, {20, 25}}));
  EXPECT_EQ(ranges(s), (std::vector<Range>{{0, 30}}));
}

TEST(RangeSet, ReplaceMergesEvenWhenPartsAreNotTaken) {
  RangeSet s;
  s.insert({0, 4});
  s.insert({8, 9});
  s.insert({12, 14});
  { auto r = s.replace({2, 13}); }
  EXPECT_EQ(ranges(s), (std::vector<Range>{{0, 14}}));
}

TEST(RangeSet, RemoveSplitsAndPopMinTakesLowest) {
  RangeSet s;
  s.insert({0, 30});
  EXPECT_TRUE(s.remove({10, 20}));
  EXPECT_EQ(ranges(s), (std::vector<Range>{{0, 10}, {20, 30}}));
  // [5, 25) cuts into both ranges; remove returns false when nothing was present.
  EXPECT_TRUE(s.remove({5, 25}));
  EXPECT_EQ(ranges(s), (std::vector<Range>{{0, 5}, {25, 30}}));
  EXPECT_FALSE(s.remove({10, 20}));
  EXPECT_EQ(s.pop_min(), (Range{0, 5}));
  EXPECT_EQ(s.max(), 29u);
}

TEST(Dedup, DetectsDuplicatesInAndLeftOfTheWindow) {
  Dedup d;
  // insert returns true for a duplicate and false for a new number.
  for (uint64_t n = 0; n <= 9; ++n) EXPECT_FALSE(d.insert(n)) << n;
  EXPECT_TRUE(d.insert(9));
  EXPECT_TRUE(d.insert(3));
  EXPECT_FALSE(d.insert(200));
  EXPECT_EQ(d.window(), 0u);  // a shift of 190 clears the window
  EXPECT_EQ(d.next(), 201u);
  EXPECT_FALSE(d.insert(72));  // d = 128: the last bit of the window
  EXPECT_TRUE(d.insert(72));
  EXPECT_TRUE(d.insert(71));  // d = 129: left of the window
}

TEST(Dedup, FindsSmallestMissingInInterval) {
  Dedup d;
  for (uint64_t n : {5, 6, 8, 9}) d.insert(n);
  EXPECT_EQ(d.smallest_missing_in_interval(5, 9), 7u);
  EXPECT_EQ(d.smallest_missing_in_interval(8, 9), std::nullopt);
  d.insert(7);
  EXPECT_EQ(d.smallest_missing_in_interval(5, 9), std::nullopt);
  EXPECT_FALSE(d.missing_in_interval(5, 9));

  // The window reaches back 128 from the highest number, so the oldest it can report is 300 − 128
  // = 172.
  Dedup far;
  far.insert(0);
  far.insert(300);
  EXPECT_EQ(far.smallest_missing_in_interval(0, 300), 172u);  // the oldest one the window sees
}

}  // namespace
}  // namespace ferrule::proto
