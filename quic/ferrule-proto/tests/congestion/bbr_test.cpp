/*
 * Tests the BBR controller, mostly by driving it through Path, a virtual-time simulation of one
 * sender behind a bottleneck link. Path::run repeatedly delivers the ACKs that are due (each
 * reported as on_ack followed by on_end_acks), sends as much as the controller's window and pacing
 * rate allow, and then jumps the clock to the next ACK arrival or send time. FixedRng makes the
 * controller's random draws repeatable, which pins down the ProbeBw gain-cycle phase. The
 * remaining tests call the controller directly to check its initial state, its MTU handling and
 * its recovery transitions.
 */
#include "ferrule/proto/congestion/bbr.h"
#include "ferrule/proto/rtt_estimator.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <vector>

namespace ferrule::proto::congestion {
namespace {

using namespace std::chrono_literals;
using Mode = Bbr::Mode;
using Recovery = Bbr::RecoveryState;

const Instant t0 = Instant{} + 10s;

// Draws `value` every time.
class FixedRng final : public Rng {
 public:
  explicit FixedRng(uint64_t value) : value_(value) {}
  void fill(std::span<uint8_t> out) override {
    // Byte i takes byte 7 - i % 8 of value_, counting from the least significant, so the buffer
    // holds value_ in big-endian order, repeated every eight bytes.
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(value_ >> (8 * (7 - i % 8)));
  }

 private:
  uint64_t value_;
};

std::shared_ptr<Rng> fixed(uint64_t value) { return std::make_shared<FixedRng>(value); }

// One sender behind a bottleneck of `rate` bytes per second with a fixed propagation
// delay: packets queue at the bottleneck, every packet is acknowledged by its own ACK
// frame, and the sender obeys the controller's window and pacing rate. Time is virtual.
class Path {
 public:
  static constexpr uint64_t kMss = 1200;

  Path(Bbr& bbr, uint64_t rate, Duration propagation) : bbr_(bbr), rate_(rate), propagation_(propagation) {}

  // Runs until `done` holds after an ACK frame, or for at most `limit` of virtual time.
  void run(Duration limit, const std::function<bool()>& done) {
    // The time limit is measured from wherever the previous run stopped, so consecutive runs
    // continue on the same clock.
    const Instant end = now_ + limit;
    while (now_ < end) {
      // done is consulted only after at least one ACK frame was processed, so the controller's
      // state is always checked right after on_end_acks.
      if (deliver_acks() && done()) return;
      send();
      Instant next = end;
      if (!acks_.empty()) next = std::min(next, acks_.front().at);
      // A send time is a candidate only when a full datagram fits in the window; otherwise the
      // sender waits for an ACK to free room, and max with now_ keeps an overdue pacing time from
      // going backwards.
      if (in_flight_ + kMss <= bbr_.window()) next = std::min(next, std::max(next_send_, now_));
      // Moving at least 1us per iteration guarantees progress even when the next event is already
      // due.
      now_ = std::max(next, now_ + 1us);
    }
  }

  Instant now() const { return now_; }
  uint64_t in_flight() const { return in_flight_; }

 private:
  struct Pending {
    Instant at;
    Instant sent;
    uint64_t number;
  };

  bool deliver_acks() {
    std::optional<uint64_t> largest;
    while (!acks_.empty() && acks_.front().at <= now_) {
      Pending p = acks_.front();
      acks_.pop_front();
      in_flight_ -= kMss;
      // Each sample is the full time from send to ACK arrival with zero ACK delay, so it includes
      // serialization, any queueing and the 50ms propagation.
      rtt_.update(0ns, now_ - p.sent);
      bbr_.on_ack(now_, p.sent, kMss, false, rtt_);
      largest = p.number;
      // One ACK frame per packet.
      bbr_.on_end_acks(now_, in_flight_, false, largest);
    }
    return largest.has_value();
  }

  void send() {
    while (now_ >= next_send_ && in_flight_ + kMss <= bbr_.window()) {
      const Instant start = std::max(now_, bottleneck_free_);
      // Serialization at the bottleneck: 1200 * 10^9 / rate ticks, 960,000 at 1,250,000 B/s. A
      // packet that arrives while the link is busy starts when the previous one finishes, which is
      // how a queue builds up.
      bottleneck_free_ = start + Duration(kMss * 1'000'000'000 / rate_);
      // The ACK comes back one propagation delay after the packet leaves the bottleneck, so with
      // an empty queue the RTT is 50ms plus 0.96ms, the range the start-up test expects of
      // min_rtt.
      acks_.push_back({bottleneck_free_ + propagation_, now_, next_number_});
      in_flight_ += kMss;
      bbr_.on_sent(now_, kMss, next_number_++);
      const uint64_t pacing = bbr_.pacing_rate();
      // A pacing rate of zero means no pacing: the next packet may go out at once, limited only by
      // the window.
      next_send_ = pacing ? now_ + Duration(kMss * 1'000'000'000 / pacing) : now_;
    }
  }

  Bbr& bbr_;
  uint64_t rate_;
  Duration propagation_;
  RttEstimator rtt_{333ms};
  Instant now_ = t0;
  Instant next_send_ = t0;
  Instant bottleneck_free_ = t0;
  uint64_t in_flight_ = 0;
  uint64_t next_number_ = 1;
  std::deque<Pending> acks_;
};

TEST(Bbr, FreshControllerUsesTheInitialWindowAndDoesNotPace) {
  BbrConfig config(240'000, fixed(0));
  auto bbr = config.build(t0, 1200);
  // The configured 240,000 bytes is used as the window straight away.
  EXPECT_EQ(bbr->window(), 240'000u);
  EXPECT_EQ(bbr->initial_window(), 240'000u);
  EXPECT_EQ(bbr->metrics(), (CongestionMetrics{240'000, std::nullopt, 0}));
  auto concrete = into_concrete<Bbr>(bbr);
  // Four datagrams of the 1200-byte MTU given to build: 4 * 1200 = 4,800.
  EXPECT_EQ(concrete->min_window(), 4'800u);
  EXPECT_EQ(concrete->mode(), Mode::kStartup);
  EXPECT_FLOAT_EQ(concrete->pacing_gain(), 2.885f);
  EXPECT_FLOAT_EQ(concrete->cwnd_gain(), 2.885f);
}

TEST(Bbr, MtuUpdateRaisesTheMinimumAndInitialWindow) {
  Bbr bbr(4'000, 1200, fixed(0));
  bbr.on_mtu_update(1452);
  // 4 * 1452 = 5,808. The configured 4,000 is below this floor, so the window and the target
  // follow the floor, while initial_window still reports the configured value.
  EXPECT_EQ(bbr.min_window(), 5'808u);
  EXPECT_EQ(bbr.window(), 5'808u);
  EXPECT_EQ(bbr.target_window(1.0f), 5'808u);  // no bandwidth sample: the initial window
  EXPECT_EQ(bbr.initial_window(), 4'000u);
}

TEST(Bbr, StartsUpDrainsAndSettlesIntoProbeBandwidth) {
  Bbr bbr(12'000, 1200, fixed(0));
  Path path(bbr, 1'250'000, 50ms);
  std::vector<Mode> modes{bbr.mode()};
  bool checked_drain = false;
  path.run(5s, [&] {
    if (bbr.mode() != modes.back()) modes.push_back(bbr.mode());
    if (bbr.mode() == Mode::kProbeRtt) {
      // While probing RTT, the window is held at the target computed with a 0.75 gain.
      EXPECT_EQ(bbr.window(), bbr.target_window(0.75f));
    }
    if (bbr.mode() == Mode::kDrain && !checked_drain) {
      checked_drain = true;
      EXPECT_FLOAT_EQ(bbr.pacing_gain(), 1.0f / 2.885f);
      EXPECT_FLOAT_EQ(bbr.cwnd_gain(), 2.885f);
      // Drain is entered with more in flight than one estimated bandwidth-delay product, which the
      // lower pacing gain is there to work off.
      EXPECT_GT(path.in_flight(), bbr.target_window(1.0f));
    }
    return bbr.mode() == Mode::kProbeBw;
  });

  // The first acknowledgement finds no min RTT measured yet and probes it first.
  const std::vector<Mode> expected{Mode::kStartup, Mode::kProbeRtt, Mode::kStartup, Mode::kDrain,
                                   Mode::kProbeBw};
  EXPECT_EQ(modes, expected);
  EXPECT_TRUE(bbr.is_at_full_bandwidth());
  // The propagation delay is 50ms and serialization adds 0.96ms, so the minimum RTT must land
  // between 50 and 52ms.
  EXPECT_GE(bbr.min_rtt(), 50ms);
  EXPECT_LT(bbr.min_rtt(), 52ms);
  // fixed(0) yields phase 0 of the gain cycle, whose pacing gain is 1.25.
  EXPECT_EQ(bbr.cycle_offset(), 0);
  EXPECT_FLOAT_EQ(bbr.pacing_gain(), 1.25f);
  EXPECT_FLOAT_EQ(bbr.cwnd_gain(), 2.0f);
  // The pacing rate is the bandwidth estimate times the phase gain, truncated to whole bytes per
  // second.
  EXPECT_EQ(bbr.pacing_rate(), static_cast<uint64_t>(bbr.bandwidth_estimate() * 1.25));
  // Metrics report the pacing rate in bits per second: bytes times 8.
  EXPECT_EQ(bbr.metrics().pacing_rate, bbr.pacing_rate() * 8);
}

TEST(Bbr, ProbeBandwidthClimbsToTheBottleneckRate) {
  Bbr bbr(12'000, 1200, fixed(0));
  Path path(bbr, 1'250'000, 50ms);
  path.run(5s, [&] { return bbr.mode() == Mode::kProbeBw; });
  // The ProbeRtt detour at start-up declares full bandwidth early, at the slow initial
  // pacing rate; the 1.25 phases of the gain cycle then find the real rate.
  const uint64_t at_entry = bbr.bandwidth_estimate();
  // Below half of the 1,250,000 B/s bottleneck.
  EXPECT_LT(at_entry, 1'250'000u / 2);
  path.run(2s, [] { return false; });
  EXPECT_EQ(bbr.mode(), Mode::kProbeBw);
  // Within 5% of the bottleneck: between 1,187,500 and 1,312,500 B/s.
  EXPECT_NEAR(static_cast<double>(bbr.bandwidth_estimate()), 1'250'000.0, 1'250'000.0 * 0.05);
}

TEST(Bbr, GainCycleStartsAtARandomPhaseButNeverTheDrainingOne) {
  // Draw 0 maps to phase 0 and draws 1 to 6 map to phases 2 to 7, so phase 1, the 0.75 draining
  // phase, is never chosen as the starting phase.
  const uint8_t expected_offset[] = {0, 2, 3, 4, 5, 6, 7};
  for (uint64_t draw = 0; draw < 7; ++draw) {
    Bbr bbr(12'000, 1200, fixed(draw));
    Path path(bbr, 1'250'000, 50ms);
    path.run(5s, [&] { return bbr.mode() == Mode::kProbeBw; });
    ASSERT_EQ(bbr.mode(), Mode::kProbeBw) << draw;
    EXPECT_EQ(bbr.cycle_offset(), expected_offset[draw]) << draw;
    EXPECT_FLOAT_EQ(bbr.pacing_gain(), Bbr::kPacingGainCycle[expected_offset[draw]]) << draw;
  }
}

TEST(Bbr, CyclesThroughTheGainTableInProbeBandwidth) {
  Bbr bbr(12'000, 1200, fixed(0));
  Path path(bbr, 1'250'000, 50ms);
  path.run(5s, [&] { return bbr.mode() == Mode::kProbeBw; });
  std::vector<float> gains{bbr.pacing_gain()};
  path.run(2s, [&] {
    if (bbr.pacing_gain() != gains.back()) gains.push_back(bbr.pacing_gain());
    return false;
  });
  // Entering at phase 0 (1.25), the cycle is expected to move to 0.75 and then to 1.0. Only
  // changes are recorded, so repeated 1.0 phases collapse into one entry.
  ASSERT_GE(gains.size(), 3u);
  EXPECT_FLOAT_EQ(gains[0], 1.25f);
  EXPECT_FLOAT_EQ(gains[1], 0.75f);
  EXPECT_FLOAT_EQ(gains[2], 1.0f);
  EXPECT_EQ(bbr.mode(), Mode::kProbeBw);
}

TEST(Bbr, EntersRecoveryOnlyThroughLostBytes) {
  Bbr bbr(240'000, 1200, fixed(0));
  RttEstimator rtt(100ms);
  // Packets 1 to 10 are in flight before the first step.
  for (uint64_t pn = 1; pn <= 10; ++pn) bbr.on_sent(t0, 1200, pn);

  struct Step {
    const char* what;
    bool persistent;
    bool ecn;
    uint64_t lost;
    uint64_t sent_before;  // packets sent up to this number before the ACK frame
    uint64_t largest_acked;
    Recovery expect;
  };
  // Only lost bytes start recovery, and an ECN mark or persistent congestion without loss does
  // not. A later ACK whose largest packet (11) was sent after the loss moves Conservation to
  // Growth, and acknowledging packet 21, sent after that round began, ends recovery.
  const Step steps[] = {
      {"ECN mark", false, true, 0, 10, 1, Recovery::kNotInRecovery},
      {"persistent congestion without lost bytes", true, false, 0, 10, 2, Recovery::kNotInRecovery},
      {"loss", false, false, 1200, 10, 3, Recovery::kConservation},
      {"round start with another loss", false, false, 1200, 20, 11, Recovery::kGrowth},
      {"acknowledged past the recovery end", false, false, 0, 20, 21, Recovery::kNotInRecovery},
  };
  Instant now = t0;
  uint64_t sent = 10;
  for (const Step& s : steps) {
    now += 10ms;
    // Sends packets sent+1 to sent_before at the current time, so the step's largest acknowledged
    // packet was sent before the ACK frame.
    for (; sent < s.sent_before; ++sent) bbr.on_sent(now, 1200, sent + 1);
    // Packet 21 is sent here only for the last step, so the final ACK frame acknowledges a packet
    // that exists.
    if (s.largest_acked == 21) bbr.on_sent(now, 1200, ++sent);
    bbr.on_congestion_event(now, now - 10ms, s.persistent, s.ecn, s.lost);
    // Every ACK reports a send time of t0, so the RTT sample here plays no part in the recovery
    // state.
    bbr.on_ack(now, t0, 1200, false, rtt);
    bbr.on_end_acks(now, 6'000, false, s.largest_acked);
    EXPECT_EQ(bbr.recovery_state(), s.expect) << s.what;
  }
}

}  // namespace
}  // namespace ferrule::proto::congestion
