/*
 * Builds the state for one network path from TransportConfig: an RTT estimator, a pacer, a
 * congestion controller and MTU discovery, all starting from the same initial MTU. The object then
 * limits sending on unvalidated paths to three times what was received, and drops in-flight bytes
 * only for packets sent under its current generation.
 */
#include "ferrule/proto/path_data.h"

#include <algorithm>

namespace ferrule::proto {

PathData PathData::create(SocketAddr remote, bool allow_mtud,
                          std::optional<uint16_t> peer_max_udp_payload_size, Instant now,
                          uint64_t generation, const TransportConfig& config) {
  // Starts from the larger of the configured start MTU and base MTU.
  const uint16_t initial_mtu = std::max(config.start_mtu, config.base_mtu);
  auto congestion = config.congestion_controller->build(now, initial_mtu);
  // The pacer is seeded with the congestion controller's initial window, so the controller must be
  // built first.
  Pacer pacer(config.initial_rtt, congestion->initial_window(), initial_mtu, now);
  // MTU discovery runs only if the caller allows it and the config provides settings; otherwise
  // the MTU stays fixed.
  MtuDiscovery mtud =
      allow_mtud && config.mtu_discovery
          ? MtuDiscovery::enabled(initial_mtu, config.base_mtu, peer_max_udp_payload_size,
                                  *config.mtu_discovery)
          : MtuDiscovery::disabled(initial_mtu, config.base_mtu);
  return PathData{
      .remote = remote,
      .rtt = RttEstimator(config.initial_rtt),
      .pacer = pacer,
      .congestion = std::move(congestion),
      .mtud = std::move(mtud),
      .generation = generation,
  };
}

bool PathData::anti_amplification_blocked(uint64_t bytes) const {
  if (validated) return false;
  // Widened to 128 bits so three times a large byte count cannot overflow. For example, 1200 bytes
  // received allows 3600, so with 3000 already sent a further 700 is blocked.
  const unsigned __int128 allowed = static_cast<unsigned __int128>(total_recvd) * 3;
  return allowed < static_cast<unsigned __int128>(total_sent) + bytes;
}

bool PathData::remove_in_flight(uint64_t path_epoch, uint64_t size, bool is_ack_eliciting) {
  // A packet from an older generation belongs to a path state that has been replaced, so it is not
  // taken from this path's in-flight count.
  if (path_epoch != generation) return false;
  in_flight.remove(size, is_ack_eliciting);
  return true;
}

}  // namespace ferrule::proto
