// The peer's connection IDs: inserting, retiring and switching.
#include <gtest/gtest.h>

#include "ferrule/proto/connection/cid_queue.h"
#include "ferrule/proto/connection/cid_state.h"

namespace ferrule::proto {
namespace {

// Each ID is four identical bytes, so IDs for different n differ.
ConnectionId cid(uint8_t n) { return ConnectionId(std::vector<uint8_t>{n, n, n, n}); }
// Every byte of the token is set to n.
ResetToken token(uint8_t n) {
  ResetToken t;
  t.bytes.fill(n);
  return t;
}

TEST(CidQueue, AcceptsWhatFitsInFiveSlots) {
  CidQueue q(cid(0));
  // With sequence 0 active, sequence 5 does not fit in the five slots, but sequence 4 does.
  EXPECT_EQ(q.insert(5, cid(5), token(5), 0).error(), CidQueue::InsertError::kExceedsLimit);
  auto r = q.insert(4, cid(4), token(4), 0);
  ASSERT_TRUE(r.has_value());
  // An empty inner result means nothing was retired and the active ID is unchanged.
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(q.active(), cid(0));
}

TEST(CidQueue, RetirePriorToSkipsToTheFirstKnownId) {
  CidQueue q(cid(0));
  // Only sequence 7 is held, so honouring retire_prior_to 3 switches straight to it.
  auto r = q.insert(7, cid(7), token(7), 3);
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_EQ((*r)->sequences, (Range{0, 5}));
  EXPECT_EQ((*r)->reset_token, token(7));
  EXPECT_EQ(q.active(), cid(7));
  EXPECT_EQ(q.active_seq(), 7u);
  // Sequence numbers that were never received are retired when they arrive.
  EXPECT_EQ(q.insert(5, cid(5), token(5), 0).error(), CidQueue::InsertError::kRetired);
}

TEST(CidQueue, NextSwitchesOnlyWhenThereIsAnotherId) {
  CidQueue q(cid(0));
  // With only the active ID held, there is nothing to switch to.
  EXPECT_FALSE(q.next().has_value());
  ASSERT_TRUE(q.insert(2, cid(2), token(2), 0).has_value());
  auto r = q.next();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->sequences, (Range{0, 2}));
  EXPECT_EQ(r->reset_token, token(2));
  EXPECT_EQ(q.active(), cid(2));
}

TEST(CidState, RetirementOfUnissuedSequencesIsRefused) {
  CidState s(8, std::nullopt, Instant{});
  // Sequence 1 has not been issued yet, so retiring it is an error; sequence 0 below is accepted.
  auto bad = s.on_cid_retirement(1, 5);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().reason, "RETIRE_CONNECTION_ID for unissued sequence number");
  auto ok = s.on_cid_retirement(0, 5);
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(*ok);
  // A zero first argument yields the not-in-use error for any retirement.
  CidState none(0, std::nullopt, Instant{});
  EXPECT_EQ(none.on_cid_retirement(0, 5).error().reason, "RETIRE_CONNECTION_ID when CIDs aren't in use");
}

}  // namespace
}  // namespace ferrule::proto
