// The connection record's bookkeeping around loss recovery: pending ACKs, timers, and
// the ends a connection can come to.
#include "harness.h"
#include "support/capture_logger.h"

namespace ferrule::proto::test {
namespace {

// Each case feeds `before_ack`, marks an ACK as sent if that list had packets, then feeds `after`
// and asks whether an ACK must go out now. Eliciting packets after an ACK need one at once only
// when they arrive out of order or leave a gap above what was acknowledged.
TEST(PendingAcks, DecideBetweenImmediateAndDelayedAcks) {
  struct Rx {
    uint64_t pn;
    bool ack_eliciting;
  };
  struct Case {
    const char* what;
    std::vector<Rx> before_ack;  // an ACK is sent after these (when not empty)
    std::vector<Rx> after;
    bool immediate;
  };
  const Case cases[] = {
      {"one ack-eliciting packet waits", {}, {{0, true}}, false},
      {"the second one is acknowledged at once", {}, {{0, true}, {1, true}}, true},
      {"a late packet", {{5, true}}, {{3, true}}, true},
      {"a gap after the last ACK", {{0, true}, {1, true}}, {{5, true}}, true},
      {"in order after the last ACK", {{0, true}, {1, true}}, {{2, true}}, false},
      {"ten non-eliciting packets wait", {}, std::vector<Rx>(10, {0, false}), false},
      {"the eleventh does not", {}, std::vector<Rx>(11, {0, false}), true},
  };
  const Instant t = Instant{} + 1s;
  for (const Case& c : cases) {
    PendingAcks acks;
    Dedup dedup;
    auto feed = [&](const std::vector<Rx>& rx) {
      uint64_t n = 0;
      for (Rx r : rx) {
        // Non-eliciting packets ignore their `pn` and are numbered 0, 1, 2… from `n`, so the ten
        // or eleven of them are distinct packets rather than ten copies of packet 0.
        const uint64_t pn = r.ack_eliciting ? r.pn : n++;
        dedup.insert(pn);
        acks.insert_one(pn, t);
        acks.packet_received(t, pn, r.ack_eliciting, dedup);
      }
    };
    feed(c.before_ack);
    // With an empty `before_ack` no ACK is recorded, so those cases start from a space that has
    // never acknowledged anything.
    if (!c.before_ack.empty()) acks.acks_sent();
    feed(c.after);
    // This check runs after every packet is in, so the count of non-eliciting packets is final.
    // Per the cases, ten still wait and the eleventh forces an immediate ACK.
    acks.require_ack_if_many_non_eliciting();
    EXPECT_EQ(acks.immediate_ack_required(), c.immediate) << c.what;
  }
}

TEST(PendingAcks, KeepTheNewest64Ranges) {
  PendingAcks acks;
  // The numbers 0, 2, …, 128 leave a gap between each other, so each one is its own range: 65 in
  // all.
  for (uint64_t i = 0; i < 65; ++i) acks.insert_one(2 * i, Instant{});
  ASSERT_EQ(acks.ranges().size(), 64u);
  // The oldest range, {0}, is the one dropped, so the lowest kept is 2.
  EXPECT_EQ(acks.ranges().min(), 2u);
  EXPECT_EQ(acks.ranges().max(), 128u);
}

TEST(Lifecycle, IdleTimeoutKillsSilently) {
  CaptureLogger log;
  TransportConfig config;
  // 8,000 ms, which is the 8 s deadline checked below.
  config.max_idle_timeout = IdleTimeout::from_varint(VarInt::from_u32(8'000));
  Harness h(established(), config);
  h.conn->ping();
  ASSERT_TRUE(h.transmit_once());
  // Armed by the first ack-eliciting packet; sending again does not push it out.
  const auto idle = h.conn->timers().get(Timer::kIdle);
  ASSERT_TRUE(idle);
  EXPECT_EQ(*idle - h.now, 8s);
  h.advance(1s);
  h.conn->ping();
  ASSERT_TRUE(h.transmit_once());
  // The second ping leaves the deadline where the first one put it, 8 s after the first send and
  // now 7 s away.
  EXPECT_EQ(h.conn->timers().get(Timer::kIdle), idle);

  // Jumping to the exact deadline shows that reaching it is enough for the timer to fire.
  h.now = *idle;
  h.conn->handle_timeout(h.now);
  EXPECT_TRUE(h.conn->is_drained());
  ASSERT_TRUE(h.conn->error());
  EXPECT_TRUE(h.conn->error()->is<ConnectionError::TimedOut>());
  EXPECT_TRUE(log.contains("[ferrule] idle timeout fired, killing connection"));
  auto e = h.conn->poll();
  ASSERT_TRUE(e);
  EXPECT_TRUE(std::holds_alternative<event::ConnectionLost>(*e));
  auto ee = h.conn->poll_endpoint_event();
  ASSERT_TRUE(ee);
  EXPECT_TRUE(std::holds_alternative<endpoint_event::Drained>(*ee));
  // A drained connection wants no more timeouts and sends nothing, not even a CONNECTION_CLOSE.
  EXPECT_FALSE(h.conn->poll_timeout());
  EXPECT_FALSE(h.transmit_once());
}

TEST(Lifecycle, CloseTimerEndsInDrained) {
  Harness h(established());
  h.conn->close(h.now, VarInt::from_u32(0), Bytes());
  // A second close does not change what the peer hears.
  h.conn->close(h.now, VarInt::from_u32(9), Bytes::copy_from("other"));
  ASSERT_TRUE(h.conn->state().closed());
  // Code 0 from the first close is kept, not 9 from the second.
  EXPECT_EQ(std::get<ApplicationClose>(h.conn->state().closed()->reason).error_code, VarInt::from_u32(0));
  // Three PTOs: 3 x (333 + 666 + 25 ms).
  EXPECT_EQ(h.fire_next_timer(), 3 * (333ms + 666ms + 25ms));
  EXPECT_TRUE(h.conn->is_drained());
  auto ee = h.conn->poll_endpoint_event();
  ASSERT_TRUE(ee);
  EXPECT_TRUE(std::holds_alternative<endpoint_event::Drained>(*ee));
  // Drained is reported once only.
  EXPECT_FALSE(h.conn->poll_endpoint_event());
}

TEST(Lifecycle, TimersDueTogetherRunInTheirOrder) {
  CaptureLogger log;
  Options o;
  o.one_rtt_keys = true;  // handshake confirmed: no probe for an empty flight
  o.established = true;
  Harness h(o);
  // The timers are set in the reverse of the order expected below, all due at the same instant.
  h.conn->timers().set(Timer::kMaxAckDelay, h.now);
  h.conn->timers().set(Timer::kPacing, h.now);
  h.conn->timers().set(Timer::kLossDetection, h.now);
  h.conn->handle_timeout(h.now);
  std::vector<std::string> order;
  for (const auto& m : log.messages()) {
    // `rfind` at position 0 tests only for the prefix "timeout ".
    if (m.rfind("timeout ", 0) == 0) order.push_back(m);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"timeout LossDetection", "timeout Pacing", "timeout MaxAckDelay"}));
  // Nothing is in flight and the handshake is confirmed, so the loss detection timeout finds no
  // PTO to run.
  EXPECT_TRUE(log.contains("PTO expired while unset"));
}

}  // namespace
}  // namespace ferrule::proto::test

namespace ferrule::proto::test {
namespace {

TEST(Lifecycle, KeysWearOutAtTheirConfidentialityLimit) {
  // Initial keys (AES-128-GCM): 2^23 packets.
  constexpr uint64_t kLimit = uint64_t{1} << 23;
  struct Case {
    const char* what;
    uint64_t sent;
    bool packet_sent;
    bool closed;
    bool drained;
  };
  const Case cases[] = {
      {"well below", 10, true, false, false},
      {"the last packet the key may seal closes", kLimit - 1, true, true, false},
      {"beyond it nothing more is sealed", kLimit + 1, false, true, true},
  };
  for (const Case& c : cases) {
    Harness h;
    h.queue_crypto(SpaceId::kInitial, 100);
    // The counter is set directly rather than by sending millions of packets. The next packet sent
    // with these keys is number `sent` + 1.
    h.conn->space(SpaceId::kInitial).sent_with_keys = c.sent;
    auto out = h.transmit_once();
    EXPECT_EQ(out.has_value(), c.packet_sent) << c.what;
    EXPECT_EQ(h.conn->is_closed(), c.closed) << c.what;
    EXPECT_EQ(h.conn->is_drained(), c.drained) << c.what;
    // Only a connection that closed while still sending carries its own CONNECTION_CLOSE reason.
    // At kLimit - 1 that is the one packet that still went out.
    if (c.closed && !c.drained) {
      const auto& reason = std::get<ConnectionClose>(h.conn->state().closed()->reason);
      EXPECT_EQ(reason.error_code, Code::kAeadLimitReached);
      EXPECT_EQ(reason.reason.as_string_view(), "confidentiality limit reached");
    }
    if (c.drained) {
      // At kLimit + 1 no close can be sealed, so the connection drains at once and reports the
      // same code as a transport error.
      EXPECT_EQ(h.conn->error()->get_if<TransportError>()->code, Code::kAeadLimitReached);
    }
  }
}

TEST(Lifecycle, ExhaustedOneRttKeysAskForAKeyUpdate) {
  struct Case {
    const char* what;
    bool established;
    const char* log;
  };
  const Case cases[] = {
      {"during the handshake", false, "ignoring forced key update in illegal state"},
      {"without prepared keys", true, "no prepared 1-RTT keys for a key update"},
  };
  for (const Case& c : cases) {
    CaptureLogger log;
    Options o;
    o.handshake_keys = true;
    o.one_rtt_keys = true;
    o.established = c.established;
    Harness h(o);
    // 2^23, the same count as the Initial limit above. In both cases the ping still goes out and
    // the connection stays open; only the log line differs.
    h.conn->space(SpaceId::kData).sent_with_keys = uint64_t{1} << 23;
    h.conn->ping();
    EXPECT_TRUE(h.transmit_once()) << c.what;
    EXPECT_TRUE(log.contains(c.log)) << c.what;
    EXPECT_FALSE(h.conn->is_closed()) << c.what;
  }
}

}  // namespace
}  // namespace ferrule::proto::test
