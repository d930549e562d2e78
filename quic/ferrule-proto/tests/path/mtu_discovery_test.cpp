/*
 * Tests path MTU discovery. `poll_transmit` hands out one probe size at a time and `on_acked`
 * raises the current MTU when the probe's packet is acknowledged. Losses of a probe size narrow
 * the search, and the search ends in a `Complete` phase that schedules the next one. Lost ordinary
 * packets feed a black-hole detector: four suspicious loss bursts drop the MTU back to the base
 * size and restart discovery later. All times are fixed offsets from `t0`, so expected deadlines
 * are exact.
 */
#include "ferrule/proto/mtu_discovery.h"

#include <gtest/gtest.h>

#include <vector>

namespace ferrule::proto {
namespace {

using namespace std::chrono_literals;

// Starting 100 s after the epoch lets tests ask about times before `t0` without underflowing.
const Instant t0 = Instant{} + 100s;

enum class Outcome { kAcked, kLost };

struct Probe {
  uint16_t size;
  Outcome outcome;
};

// Plays a search probe by probe; returns the number of the next packet.
uint64_t play(MtuDiscovery& mtud, const std::vector<Probe>& probes, uint64_t pn = 10) {
  for (const Probe& p : probes) {
    // Every probe in a case is polled at the same instant, so no timer moves the search along
    // between probes.
    auto size = mtud.poll_transmit(t0, pn);
    EXPECT_EQ(size, p.size);
    EXPECT_EQ(mtud.in_flight_mtu_probe(), pn);
    // While a probe is in flight, further polls return nothing, even for a new packet number.
    EXPECT_FALSE(mtud.poll_transmit(t0, pn + 1).has_value()) << "one probe in flight at a time";
    if (p.outcome == Outcome::kAcked) {
      EXPECT_TRUE(mtud.on_acked(pn, p.size));
      EXPECT_EQ(mtud.current_mtu(), p.size);
    } else {
      mtud.on_probe_lost();
    }
    // Stepping by 2 leaves gaps in the packet numbers, so nothing depends on probes being
    // consecutive.
    pn += 2;
  }
  return pn;
}

TEST(MtuDiscovery, SearchesByBisectionUpToTheCeiling) {
  struct Case {
    const char* what;
    std::optional<uint16_t> peer_max;
    std::vector<Probe> probes;
    uint16_t final_mtu;
  };
  // Each probe bisects the known-good size and the upper bound: with the default ceiling of 1452,
  // (1200 + 1452) / 2 = 1326, then 1389, then 1420. When the next midpoint falls within 20 bytes
  // of the last acknowledged size, the ceiling itself is probed. Three losses at one size set the
  // upper bound one below it: (1200 + 1325) / 2 = 1262 after 1326 is lost.
  const Case cases[] = {
      {"every probe acknowledged",
       std::nullopt,
       {{1326, Outcome::kAcked}, {1389, Outcome::kAcked}, {1420, Outcome::kAcked},
        {1452, Outcome::kAcked}},  // 1436 is within 20 of 1420, the ceiling is not
       1452},
      {"three losses make a size too large",
       std::nullopt,
       {{1326, Outcome::kLost}, {1326, Outcome::kLost}, {1326, Outcome::kLost},
        {1262, Outcome::kAcked}, {1293, Outcome::kAcked}, {1325, Outcome::kAcked}},
       1325},
      {"the peer's limit bounds the search",
       1400,
       {{1300, Outcome::kAcked}, {1350, Outcome::kAcked}, {1375, Outcome::kAcked},
        {1400, Outcome::kAcked}},
       1400},
      {"two losses are retried at the same size",
       std::nullopt,
       {{1326, Outcome::kLost}, {1326, Outcome::kLost}, {1326, Outcome::kAcked},
        {1389, Outcome::kLost}, {1389, Outcome::kLost}, {1389, Outcome::kLost},
        {1357, Outcome::kAcked}, {1388, Outcome::kAcked}},
       1388},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both the initial MTU and the base MTU are 1200. `peer_max`, when given, lowers the ceiling
    // of the search.
    auto mtud = MtuDiscovery::enabled(1200, 1200, c.peer_max, MtuDiscoveryConfig{});
    uint64_t pn = play(mtud, c.probes);
    EXPECT_FALSE(mtud.poll_transmit(t0, pn).has_value());
    EXPECT_EQ(mtud.current_mtu(), c.final_mtu);
    auto* complete = std::get_if<MtuDiscovery::Complete>(mtud.phase());
    ASSERT_NE(complete, nullptr);
    // A finished search waits 600 s before searching again.
    EXPECT_EQ(complete->next_search, t0 + 600s);
  }
}

TEST(MtuDiscovery, SearchesAgainAfterTheProbeInterval) {
  MtuDiscoveryConfig config;
  config.probe_ceiling = 1300;
  auto mtud = MtuDiscovery::enabled(1200, 1200, std::nullopt, config);
  // With a ceiling of 1300, the probes are 1250 and 1275, and then the ceiling itself, because
  // 1287 is within 20 bytes of 1275.
  uint64_t pn = play(mtud, {{1250, Outcome::kAcked}, {1275, Outcome::kAcked}, {1300, Outcome::kAcked}});
  EXPECT_FALSE(mtud.poll_transmit(t0, pn).has_value());
  EXPECT_FALSE(mtud.poll_transmit(t0 + 599s, pn).has_value());
  // Nothing left to find: the new search completes at once and waits another interval.
  EXPECT_FALSE(mtud.poll_transmit(t0 + 600s, pn).has_value());
  // The restarted search has nothing left to find, so it completes at once and moves the next
  // search to 1200 s after `t0`.
  EXPECT_EQ(std::get<MtuDiscovery::Complete>(*mtud.phase()).next_search, t0 + 1200s);
}

TEST(MtuDiscovery, PeerLimitLowersTheMtuAndDisabledDiscoveryNeverProbes) {
  // A peer limit below the initial MTU lowers the current MTU right away.
  auto known = MtuDiscovery::enabled(1452, 1200, 1350, MtuDiscoveryConfig{});
  EXPECT_EQ(known.current_mtu(), 1350);

  auto off = MtuDiscovery::disabled(1452, 1200);
  EXPECT_FALSE(off.poll_transmit(t0, 1).has_value());
  // With discovery disabled, no acknowledgement counts as a probe acknowledgement.
  EXPECT_FALSE(off.on_acked(1, 1452));
  off.on_peer_max_udp_payload_size_received(1300);
  EXPECT_EQ(off.current_mtu(), 1300);
  // A peer limit can only lower the MTU, never raise it.
  off.on_peer_max_udp_payload_size_received(70'000);
  EXPECT_EQ(off.current_mtu(), 1300);
}

// A path whose search reached 1452 with the probe numbered 5.
MtuDiscovery discovered() {
  auto mtud = MtuDiscovery::enabled(1200, 1200, std::nullopt, MtuDiscoveryConfig{});
  mtud.poll_transmit(t0, 1);
  mtud.on_acked(1, 1326);
  mtud.poll_transmit(t0, 2);
  mtud.on_acked(2, 1389);
  mtud.poll_transmit(t0, 3);
  mtud.on_acked(3, 1420);
  // Packet number 4 is skipped, which shows that the acknowledged probe is matched by its packet
  // number.
  mtud.poll_transmit(t0, 5);
  mtud.on_acked(5, 1452);
  EXPECT_EQ(mtud.current_mtu(), 1452);
  return mtud;
}

TEST(MtuDiscovery, BlackHoleAfterFourSuspiciousBursts) {
  struct Loss {
    uint64_t pn;
    uint16_t size;
  };
  struct Case {
    const char* what;
    std::vector<std::vector<Loss>> bursts;  // black_hole_detected is asked after each
    std::optional<uint64_t> acked_between;  // a full-size packet acknowledged after burst 2
    bool black_hole;
  };
  const Case cases[] = {
      {"four bursts of full-size packets", {{{10, 1452}}, {{20, 1452}, {21, 1452}}, {{30, 1452}}, {{40, 1452}}},
       std::nullopt, true},
      {"three bursts are not enough", {{{10, 1452}}, {{20, 1452}}, {{30, 1452}}}, std::nullopt, false},
      {"a base-size packet in every burst", {{{10, 1452}, {11, 1200}}, {{20, 1200}}, {{30, 1452}, {31, 1200}}, {{40, 1200}, {41, 1452}}},
       std::nullopt, false},
      {"a full-size packet got through in between", {{{10, 1452}}, {{20, 1452}}, {{30, 1452}}, {{40, 1452}}},
       25, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MtuDiscovery mtud = discovered();
    bool detected = false;
    for (size_t i = 0; i < c.bursts.size(); ++i) {
      for (const Loss& loss : c.bursts[i]) mtud.on_non_probe_lost(loss.pn, loss.size);
      detected = mtud.black_hole_detected(t0 + 1s);
      if (detected) {
        EXPECT_EQ(i + 1, c.bursts.size()) << "detected early";
        break;
      }
      if (i == 1 && c.acked_between) {
        // Packet 25 is an ordinary packet, not a probe, so `on_acked` reports no probe
        // acknowledgement.
        EXPECT_FALSE(mtud.on_acked(*c.acked_between, 1452));
      }
    }
    EXPECT_EQ(detected, c.black_hole);
    if (c.black_hole) {
      EXPECT_EQ(mtud.current_mtu(), 1200);
      // Detection sets the MTU back to the base size and schedules the next search 60 s after the
      // detection time.
      EXPECT_EQ(std::get<MtuDiscovery::Complete>(*mtud.phase()).next_search, t0 + 1s + 60s);
      EXPECT_TRUE(mtud.black_hole_detector().suspicious_bursts().empty());
      EXPECT_FALSE(mtud.poll_transmit(t0 + 60s, 50).has_value());
      // The search restarts from the base size, so the first probe is 1326 again.
      EXPECT_EQ(mtud.poll_transmit(t0 + 61s, 50), 1326);  // the search starts over
    } else {
      EXPECT_EQ(mtud.current_mtu(), 1452);
    }
  }
}

TEST(BlackHoleDetector, KeepsTheFourLargestSuspiciousBursts) {
  BlackHoleDetector detector(1200);
  // Non-consecutive numbers close one burst and open the next.
  const std::pair<uint64_t, uint16_t> losses[] = {{10, 1300}, {12, 1452}, {14, 1250}, {16, 1400}, {18, 1350}};
  for (auto [pn, size] : losses) detector.on_non_probe_lost(pn, size);
  // `finish_loss_burst` closes the last burst, and the smallest burst, 1250, is dropped.
  detector.finish_loss_burst();
  EXPECT_EQ(detector.suspicious_bursts(), (std::vector<uint16_t>{1300, 1452, 1350, 1400}));
  // Acknowledging a 1,350-byte packet clears every burst it disproves.
  detector.on_non_probe_acked(20, 1350);
  // Bursts at or below the acknowledged size are removed, and only 1452 and 1400 remain.
  EXPECT_EQ(detector.suspicious_bursts(), (std::vector<uint16_t>{1452, 1400}));
  EXPECT_FALSE(detector.black_hole_detected());
}

}  // namespace
}  // namespace ferrule::proto
