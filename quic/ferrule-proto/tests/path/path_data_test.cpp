/*
 * Checks how PathData::create builds a path from TransportConfig and what is known of the peer. It
 * covers the starting MTU, whether MTU discovery runs, a congestion controller sized to that MTU,
 * the pacer, the three-times anti-amplification limit on an unvalidated path, and in-flight
 * accounting that only the generation which sent a packet may undo. A last test parses SocketAddr
 * text in both address families and prints it back unchanged.
 */
#include "ferrule/proto/path_data.h"

#include "ferrule/proto/congestion/brutal.h"

#include <gtest/gtest.h>

namespace ferrule::proto {
namespace {

using namespace std::chrono_literals;

const Instant t0 = Instant{} + 100s;
const SocketAddr kPeer = SocketAddr::v4({127, 0, 0, 1}, 4433);

TEST(PathData, NewPathFromDefaultSettings) {
  TransportConfig config;
  // Arguments: peer address, whether the socket allows MTU discovery, the peer's known maximum
  // size (none), creation time and generation, which the last check expects back.
  PathData path = PathData::create(kPeer, true, std::nullopt, t0, 0, config);
  EXPECT_EQ(path.remote, kPeer);
  EXPECT_EQ(path.current_mtu(), 1200);
  EXPECT_TRUE(path.mtud.is_enabled());
  // With no sample taken, the estimate is the configured initial RTT.
  EXPECT_EQ(path.rtt.get(), 333ms);
  // 12,000 bytes is ten datagrams of the 1200-byte starting MTU.
  EXPECT_EQ(path.congestion->window(), 12'000u);
  // 12,000 bytes per 333 ms: the 10 ms share is below one datagram.
  EXPECT_EQ(path.pacer.capacity(), 1'200u);
  // The pacer starts full: its tokens equal its capacity.
  EXPECT_EQ(path.pacer.tokens(), 1'200u);
  EXPECT_TRUE(path.sending_ecn);
  EXPECT_FALSE(path.validated);
  EXPECT_FALSE(path.challenge.has_value());
  EXPECT_EQ(path.in_flight.bytes, 0u);
  EXPECT_EQ(path.generation, 0u);
}

// The MTU is the larger of start and base, cut to the peer's limit if known; discovery runs only
// when both the socket and the config allow it.
TEST(PathData, InitialMtuAndDiscoveryFollowSettingsAndPeer) {
  struct Case {
    const char* what;
    uint16_t start_mtu;
    uint16_t base_mtu;
    bool discovery_configured;
    bool allow_mtud;
    std::optional<uint16_t> peer_max;
    uint16_t mtu;
    bool enabled;
  };
  const Case cases[] = {
      {"start above base", 1400, 1200, true, true, std::nullopt, 1400, true},
      {"base above start", 1200, 1280, true, true, std::nullopt, 1280, true},
      {"known peer limit", 1400, 1200, true, true, 1300, 1300, true},
      {"socket may fragment", 1200, 1200, true, false, std::nullopt, 1200, false},
      {"discovery not configured", 1200, 1200, false, true, std::nullopt, 1200, false},
  };
  for (const Case& c : cases) {
    TransportConfig config;
    config.start_mtu = c.start_mtu;
    config.base_mtu = c.base_mtu;
    // Clearing the optional discovery settings is what turns discovery off for that case.
    if (!c.discovery_configured) config.mtu_discovery.reset();
    PathData path = PathData::create(kPeer, c.allow_mtud, c.peer_max, t0, 3, config);
    EXPECT_EQ(path.current_mtu(), c.mtu) << c.what;
    EXPECT_EQ(path.mtud.is_enabled(), c.enabled) << c.what;
  }
}

// The window after one ACK is twice the start MTU of 1452, not anything built from 1200, so the
// controller was given the path's initial MTU.
TEST(PathData, ControllerIsBuiltForTheInitialMtu) {
  auto rate = std::make_shared<congestion::RateCell>(1);
  TransportConfig config;
  config.start_mtu = 1452;
  config.congestion_controller = std::make_shared<congestion::BrutalConfig>(rate);
  PathData path = PathData::create(kPeer, true, std::nullopt, t0, 0, config);
  RttEstimator rtt(1ms);
  // One sample: no ACK delay and a 1 ms round trip.
  rtt.update(0ns, 1ms);
  path.congestion->on_ack(t0, t0, 1200, false, rtt);
  EXPECT_EQ(path.congestion->window(), 2 * 1452u);
}

// 1,000 received bytes allow 3,000 sent: with 2,999 sent, 1 more byte reaches 3,000 and fits, 2
// would make 3,001. A validated path has no such limit.
TEST(PathData, AntiAmplificationLimitsAnUnvalidatedPathToThreeTimesReceived) {
  TransportConfig config;
  PathData path = PathData::create(kPeer, true, std::nullopt, t0, 0, config);
  path.total_recvd = 1'000;
  path.total_sent = 2'999;
  EXPECT_FALSE(path.anti_amplification_blocked(1));
  EXPECT_TRUE(path.anti_amplification_blocked(2));
  path.validated = true;
  EXPECT_FALSE(path.anti_amplification_blocked(1'000'000));
}

TEST(PathData, InFlightOnlyReturnsToTheGenerationThatSent) {
  TransportConfig config;
  PathData path = PathData::create(kPeer, true, std::nullopt, t0, 7, config);
  path.in_flight.insert(1200, true);
  path.in_flight.insert(50, false);
  // Generation 6 is not the path's 7, so nothing is removed and the count stays 1,200 + 50 =
  // 1,250.
  EXPECT_FALSE(path.remove_in_flight(6, 1200, true));
  EXPECT_EQ(path.in_flight.bytes, 1'250u);
  EXPECT_TRUE(path.remove_in_flight(7, 1200, true));
  EXPECT_EQ(path.in_flight.bytes, 50u);
  EXPECT_EQ(path.in_flight.ack_eliciting, 0u);
  EXPECT_TRUE(path.remove_in_flight(7, 1200, true));  // saturates, never wraps
  EXPECT_EQ(path.in_flight.bytes, 0u);
  EXPECT_EQ(path.in_flight.ack_eliciting, 0u);
}

TEST(SocketAddr, ParsesAndPrintsBothFamilies) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  using namespace std::string_view_literals;
  // Invalid inputs lack a port, exceed 65,535, drop the colon after brackets, name a host, bracket
  // IPv4, leave IPv6 unbracketed or hold a NUL; the sv literals keep the NUL inside the view.
  const Case cases[] = {
      {"192.0.2.1:443", true}, {"[2001:db8::1]:8443", true}, {"192.0.2.1", false},
      {"192.0.2.1:70000", false}, {"[2001:db8::1]443", false}, {"host:443", false},
      {"192.0.2.1:", false}, {"[192.0.2.1]:443", false}, {"2001:db8::1:443", false},
      {"192.0.2.1\0:443"sv, false}, {"[2001:db8::1\0]:443"sv, false},
  };
  for (const Case& c : cases) {
    auto addr = SocketAddr::parse(c.text);
    EXPECT_EQ(addr.has_value(), c.valid) << c.text;
    if (addr) {
      // Valid text must print back byte for byte, brackets included.
      EXPECT_EQ(addr->to_string(), c.text);
    }
  }
  EXPECT_EQ(SocketAddr::parse("192.0.2.1:443"), SocketAddr::v4({192, 0, 2, 1}, 443));
}

}  // namespace
}  // namespace ferrule::proto
