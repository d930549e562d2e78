/*
 * Searches for the largest UDP payload the path carries by sending probe packets of growing size.
 * poll_transmit runs the search: on first use, and again once a Complete phase's next_search time
 * passes, it enters Searching and bisects between a lower bound known to work and an upper bound
 * capped by the peer's limit. on_acked and on_probe_lost report the fate of the single in-flight
 * probe, which moves the bounds on the next poll. Acknowledged and lost non-probe packets also go
 * to detector_, and a black hole drops the MTU to the detector's minimum.
 */
#include "ferrule/proto/mtu_discovery.h"

#include "vorn/oslog/log.h"

#include <algorithm>

namespace ferrule::proto {

// Starts in the Initial phase, so the first poll_transmit begins a search; the initial MTU is
// capped by a known peer limit, so 1500 with a peer limit of 1350 starts at 1350.
MtuDiscovery MtuDiscovery::enabled(uint16_t initial_mtu, uint16_t min_mtu,
                                   std::optional<uint16_t> peer_max_udp_payload_size,
                                   const MtuDiscoveryConfig& config) {
  uint16_t peer_max = kDefaultPeerMaxUdpPayloadSize;
  uint16_t current = initial_mtu;
  if (peer_max_udp_payload_size) {
    peer_max = *peer_max_udp_payload_size;
    current = std::min(current, peer_max);
  }
  return MtuDiscovery(current, State{Initial{}, peer_max, config}, min_mtu);
}

MtuDiscovery MtuDiscovery::disabled(uint16_t initial_mtu, uint16_t min_mtu) {
  return MtuDiscovery(initial_mtu, std::nullopt, min_mtu);
}

// Returns the size of a probe to send now as packet next_packet_number, or nullopt when none is
// due.
std::optional<uint16_t> MtuDiscovery::poll_transmit(Instant now, uint64_t next_packet_number) {
  if (!state_) return std::nullopt;
  State& state = *state_;

  if (auto* complete = std::get_if<Complete>(&state.phase); complete && now < complete->next_search) {
    return std::nullopt;
  }
  if (!std::holds_alternative<Searching>(state.phase)) {
    const uint16_t lower = std::min(current_mtu_, state.peer_max_udp_payload_size);
    const uint16_t upper = std::min(std::max(state.config.probe_ceiling, lower),
                                    state.peer_max_udp_payload_size);
    state.phase = Searching{lower, upper, state.config.min_probe_step, lower, std::nullopt, 0};
  }

  Searching& search = std::get<Searching>(state.phase);
  if (search.in_flight_probe) return std::nullopt;

  if (search.lost_probe_count == 1 || search.lost_probe_count == 2) {
    // A lost probe may just have met congestion: the same size again, twice at most.
    search.in_flight_probe = next_packet_number;
    return search.last_probed_mtu;
  }
  // After the third loss of one size, that size is taken as too large and the upper bound drops
  // just below it. With no losses, the last probe was acknowledged or is the starting lower bound,
  // so it becomes the new lower bound.
  if (search.lost_probe_count >= 3) {
    search.lost_probe_count = 0;
    search.upper_bound = static_cast<uint16_t>(search.last_probed_mtu - 1);
  } else {
    search.lower_bound = search.last_probed_mtu;
  }

  // Bounds 1200 and 1452 with a minimum change of 20 give 1326, a step of 126 from the last probe
  // 1200, so 1326 is probed.
  uint16_t next = static_cast<uint16_t>((uint32_t{search.lower_bound} + search.upper_bound) / 2);
  const int step = next > search.last_probed_mtu ? next - search.last_probed_mtu
                                                 : search.last_probed_mtu - next;
  if (step < search.minimum_change) {
    // Bisection has converged, but the ceiling itself may still be worth one probe.
    const int to_upper = search.upper_bound > search.last_probed_mtu
                             ? search.upper_bound - search.last_probed_mtu
                             : 0;
    // With bounds 1440 and 1452 and last probe 1440, both the midpoint 1446 and the upper bound
    // are under 20 away, so the search ends until probe_interval has passed.
    if (to_upper < search.minimum_change) {
      state.phase = Complete{now + state.config.probe_interval};
      return std::nullopt;
    }
    next = search.upper_bound;
  }

  search.in_flight_probe = next_packet_number;
  search.last_probed_mtu = next;
  return next;
}

std::optional<uint64_t> MtuDiscovery::in_flight_mtu_probe() const {
  if (!state_) return std::nullopt;
  if (auto* search = std::get_if<Searching>(&state_->phase)) return search->in_flight_probe;
  return std::nullopt;
}

// Returns true only when packet_number is the in-flight probe, whose size becomes the current MTU;
// any other packet goes to the detector as a non-probe.
bool MtuDiscovery::on_acked(uint64_t packet_number, uint16_t size) {
  if (state_) {
    if (auto* search = std::get_if<Searching>(&state_->phase);
        search && search->in_flight_probe == packet_number) {
      search->in_flight_probe.reset();
      search->lost_probe_count = 0;
      current_mtu_ = search->last_probed_mtu;
      VLOG_TRACE("ferrule::mtud", "new MTU detected");
      detector_.on_probe_acked(packet_number, size);
      return true;
    }
  }
  detector_.on_non_probe_acked(packet_number, size);
  return false;
}

void MtuDiscovery::on_probe_lost() {
  if (!state_) return;
  if (auto* search = std::get_if<Searching>(&state_->phase)) {
    search->in_flight_probe.reset();
    search->lost_probe_count += 1;
  }
}

void MtuDiscovery::on_non_probe_lost(uint64_t packet_number, uint16_t size) {
  detector_.on_non_probe_lost(packet_number, size);
}

bool MtuDiscovery::black_hole_detected(Instant now) {
  if (!detector_.black_hole_detected()) return false;
  current_mtu_ = detector_.min_mtu();
  if (state_) state_->phase = Complete{now + state_->config.black_hole_cooldown};
  return true;
}

void MtuDiscovery::on_peer_max_udp_payload_size_received(uint64_t value) {
  // Values above 65535 are clamped before narrowing; the current MTU can only shrink here, and
  // later searches stop at the new limit.
  const uint16_t limit = static_cast<uint16_t>(std::min<uint64_t>(value, UINT16_MAX));
  current_mtu_ = std::min(current_mtu_, limit);
  if (state_) state_->peer_max_udp_payload_size = limit;
}

}  // namespace ferrule::proto
