// The sent-packet records: the ring behaves as an ordered map of packet numbers would.
#include "ferrule/proto/connection/sent_packet_map.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <stdexcept>
#include <vector>

namespace ferrule::proto {
namespace {

SentPacket record(uint64_t pn) {
  SentPacket p;
  p.size = static_cast<uint16_t>(pn % 1400 + 1);
  return p;
}

std::vector<uint64_t> numbers(const SentPacketMap& m) {
  std::vector<uint64_t> out;
  for (const auto& [pn, packet] : m) {
    EXPECT_EQ(packet.size, pn % 1400 + 1) << "record of " << pn;
    out.push_back(pn);
  }
  return out;
}

std::vector<uint64_t> numbers(const std::map<uint64_t, SentPacket>& m) {
  std::vector<uint64_t> out;
  for (const auto& [pn, packet] : m) out.push_back(pn);
  return out;
}

TEST(SentPacketMap, LookupsSkipRemovedRecordsAndGaps) {
  SentPacketMap m;
  for (uint64_t pn : {3, 4, 5, 7, 8, 10}) ASSERT_TRUE(m.emplace(pn, record(pn)));
  m.erase(m.find(5));
  m.erase(m.find(8));
  struct Case {
    uint64_t pn;
    bool found;
    uint64_t lower;  // 0: end
    uint64_t upper;
  };
  const Case cases[] = {
      {0, false, 3, 3}, {3, true, 3, 4},  {4, true, 4, 7},   {5, false, 7, 7},
      {6, false, 7, 7}, {8, false, 10, 10}, {10, true, 10, 0}, {11, false, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(m.contains(c.pn), c.found) << c.pn;
    auto lower = m.lower_bound(c.pn);
    auto upper = m.upper_bound(c.pn);
    EXPECT_EQ(lower == m.end() ? 0 : lower->first, c.lower) << "lower_bound " << c.pn;
    EXPECT_EQ(upper == m.end() ? 0 : upper->first, c.upper) << "upper_bound " << c.pn;
  }
  EXPECT_EQ(m.at(7).size, record(7).size);
  EXPECT_THROW((void)m.at(5), std::out_of_range);
  EXPECT_EQ(m.size(), 4u);
}

TEST(SentPacketMap, RefusesANumberNotAboveTheLast) {
  SentPacketMap m;
  ASSERT_TRUE(m.emplace(9, record(9)));
  EXPECT_FALSE(m.emplace(9, record(9)));
  EXPECT_FALSE(m.emplace(2, record(2)));
  m.erase(m.begin());
  EXPECT_TRUE(m.empty());
  // Emptied, it takes the next number.
  EXPECT_TRUE(m.emplace(10, record(10)));
  EXPECT_EQ(numbers(m), std::vector<uint64_t>{10});
}

TEST(SentPacketMap, EraseReturnsTheNextAndKeepsOtherIterators) {
  SentPacketMap m;
  for (uint64_t pn = 0; pn < 6; ++pn) m.emplace(pn, record(pn));
  auto last = m.find(5);
  auto next = m.erase(m.find(0));  // the front slot goes: positions stay
  EXPECT_EQ(next->first, 1u);
  EXPECT_EQ(last->first, 5u);
  next = m.erase(m.find(3));
  EXPECT_EQ(next->first, 4u);
  const auto end = m.end();
  const auto after = m.erase(last);
  EXPECT_EQ(after, end);
  EXPECT_EQ(m.end(), end) << "an end() taken before the erase still ends a walk";
  EXPECT_EQ(numbers(m), (std::vector<uint64_t>{1, 2, 4}));
}

// Sends, ACKs in ranges and out of order, and loss declarations from the front, through
// several ring growths and wraps, checked against an ordered map after every step.
TEST(SentPacketMap, MatchesAnOrderedMapThroughSendsAndRemovals) {
  std::mt19937_64 rng(7);
  SentPacketMap m;
  std::map<uint64_t, SentPacket> ref;
  uint64_t next_pn = 0;
  for (int step = 0; step < 4000; ++step) {
    const uint64_t op = rng() % 10;
    if (op < 5) {
      // Now and then a skipped number, rarely a long run of them.
      next_pn += 1 + (rng() % 8 == 0) + (rng() % 64 == 0) * 1000;
      ASSERT_TRUE(m.emplace(next_pn, record(next_pn)));
      ref.emplace(next_pn, record(next_pn));
    } else if (op < 8 && !ref.empty()) {
      // An ACK range somewhere among the outstanding numbers.
      const uint64_t start = ref.begin()->first + rng() % (next_pn - ref.begin()->first + 1);
      const uint64_t end = start + rng() % 12;
      for (auto it = m.lower_bound(start); it != m.end() && it->first < end;) it = m.erase(it);
      ref.erase(ref.lower_bound(start), ref.lower_bound(end));
    } else if (op == 8 && !ref.empty()) {
      m.erase(m.begin());
      ref.erase(ref.begin());
    } else if (step % 997 == 0) {
      m.clear();
      ref.clear();
    }
    ASSERT_EQ(m.size(), ref.size()) << "step " << step;
    ASSERT_EQ(numbers(m), numbers(ref)) << "step " << step;
    // Lookups of numbers held, removed, skipped and beyond either end.
    for (int k = 0; k < 4; ++k) {
      const uint64_t pn = rng() % (next_pn + 3);
      const auto lower = m.lower_bound(pn);
      const auto expected = ref.lower_bound(pn);
      ASSERT_EQ(lower == m.end(), expected == ref.end()) << "lower_bound " << pn << " at step " << step;
      if (lower != m.end()) {
        ASSERT_EQ(lower->first, expected->first) << "lower_bound " << pn << " at step " << step;
      }
      ASSERT_EQ(m.contains(pn), ref.contains(pn)) << pn << " at step " << step;
    }
  }
}

}  // namespace
}  // namespace ferrule::proto
