// Packetization-layer path MTU discovery (in the manner of RFC 8899): once the connection
// is established, PING packets padded to a probe size search between the current MTU and
// the ceiling by bisection; a size counts as too large after three lost probes. The
// black-hole detector brings the MTU back to the base MTU when large packets vanish.
//
// Callers: transmit scheduling asks `poll_transmit` when a call produced nothing; loss
// recovery reports Data-space acknowledgements and losses and asks `black_hole_detected`
// after each loss run; the transport parameters deliver the peer's max_udp_payload_size.
#pragma once

#include "ferrule/proto/black_hole_detector.h"
#include "ferrule/proto/config.h"
#include "ferrule/proto/time.h"

#include <cstdint>
#include <optional>
#include <variant>

namespace ferrule::proto {

class MtuDiscovery {
 public:
  // Until the peer's transport parameters say otherwise.
  static constexpr uint16_t kDefaultPeerMaxUdpPayloadSize = 65'527;

  struct Initial {};
  struct Searching {
    uint16_t lower_bound;
    uint16_t upper_bound;
    uint16_t minimum_change;
    uint16_t last_probed_mtu;
    std::optional<uint64_t> in_flight_probe;
    uint32_t lost_probe_count = 0;
  };
  struct Complete {
    Instant next_search;
  };
  using Phase = std::variant<Initial, Searching, Complete>;

  // Probing enabled. A known peer limit lowers the starting MTU and bounds every search.
  static MtuDiscovery enabled(uint16_t initial_mtu, uint16_t min_mtu,
                              std::optional<uint16_t> peer_max_udp_payload_size,
                              const MtuDiscoveryConfig& config);
  // No probing: the MTU only ever falls (black hole, peer limit).
  static MtuDiscovery disabled(uint16_t initial_mtu, uint16_t min_mtu);

  uint16_t current_mtu() const { return current_mtu_; }
  bool is_enabled() const { return state_.has_value(); }
  // The size of the probe to send now with packet number `next_packet_number`, if any.
  std::optional<uint16_t> poll_transmit(Instant now, uint64_t next_packet_number);
  std::optional<uint64_t> in_flight_mtu_probe() const;
  // A Data-space packet was acknowledged; true when it was the probe and the MTU grew.
  bool on_acked(uint64_t packet_number, uint16_t size);
  void on_probe_lost();
  void on_non_probe_lost(uint64_t packet_number, uint16_t size);
  // True when the detector saw a black hole: the MTU is back at the base MTU and probing
  // pauses for the black-hole cooldown.
  bool black_hole_detected(Instant now);
  void on_peer_max_udp_payload_size_received(uint64_t value);

  const Phase* phase() const { return state_ ? &state_->phase : nullptr; }
  const BlackHoleDetector& black_hole_detector() const { return detector_; }

 private:
  struct State {
    Phase phase;
    uint16_t peer_max_udp_payload_size;
    MtuDiscoveryConfig config;
  };

  MtuDiscovery(uint16_t current_mtu, std::optional<State> state, uint16_t min_mtu)
      : current_mtu_(current_mtu), state_(std::move(state)), detector_(min_mtu) {}

  uint16_t current_mtu_;
  std::optional<State> state_;
  BlackHoleDetector detector_;
};

}  // namespace ferrule::proto
