// The peer's NEW_CONNECTION_ID frames as they arrive in 1-RTT packets: the RETIRE_CONNECTION_ID
// frames they queue stay bounded, however the peer repeats itself.
#include "harness.h"

namespace ferrule::proto::test {
namespace {

frame::NewConnectionId new_cid(uint64_t sequence, uint64_t retire_prior_to) {
  ResetToken token;
  token.bytes.fill(static_cast<uint8_t>(sequence));
  const uint8_t id[8] = {0xc1, 0xd0, 0, 0, 0, 0, 0, static_cast<uint8_t>(sequence)};
  return frame::NewConnectionId{sequence, retire_prior_to, ConnectionId(id), token};
}

TEST(NewConnectionId, RetirementsQueueUpToTheLimitAlsoForAlreadyRetiredIds) {
  struct Case {
    const char* what;
    size_t repeats;  // already-retired sequence 1, after retiring 0..4
    bool closes;
  };
  const Case cases[] = {
      {"exactly 50 queued", 45, false},
      {"a 51st is refused", 46, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h(established());
    // Retiring everything below 10 queues sequences 0 to 4 (those the queue held slots for).
    h.deliver_1rtt(100, {new_cid(10, 10)});
    ASSERT_FALSE(h.conn->is_closed());
    ASSERT_EQ(h.conn->space(SpaceId::kData).pending.cids_to_retire.size(), 5u);
    // A peer that keeps announcing an ID we retired earns one more retirement each time,
    // until the queue is full.
    uint64_t pn = 101;
    for (size_t i = 0; i < c.repeats; ++i) h.deliver_1rtt(pn++, {new_cid(1, 0)});
    EXPECT_EQ(h.conn->is_closed(), c.closes);
    if (!c.closes) {
      EXPECT_EQ(h.conn->space(SpaceId::kData).pending.cids_to_retire.size(), 50u);
      continue;
    }
    ASSERT_TRUE(h.conn->error().has_value());
    const auto* e = h.conn->error()->get_if<TransportError>();
    ASSERT_NE(e, nullptr) << h.conn->error()->to_string();
    EXPECT_EQ(e->code, Code::kConnectionIdLimitError);
    EXPECT_EQ(e->reason, "queued too many retired CIDs");
  }
}

TEST(NewConnectionId, RetiredRangeBeyondTheLimitIsRefused) {
  Harness h(established());
  uint64_t pn = 100;
  // Each frame retires the five IDs before it: ten of them fill the queue.
  for (uint64_t seq = 5; seq <= 50; seq += 5) h.deliver_1rtt(pn++, {new_cid(seq, seq)});
  ASSERT_FALSE(h.conn->is_closed());
  EXPECT_EQ(h.conn->space(SpaceId::kData).pending.cids_to_retire.size(), 50u);
  h.deliver_1rtt(pn++, {new_cid(55, 55)});
  ASSERT_TRUE(h.conn->error().has_value());
  const auto* e = h.conn->error()->get_if<TransportError>();
  ASSERT_NE(e, nullptr) << h.conn->error()->to_string();
  EXPECT_EQ(e->code, Code::kConnectionIdLimitError);
}

}  // namespace
}  // namespace ferrule::proto::test
