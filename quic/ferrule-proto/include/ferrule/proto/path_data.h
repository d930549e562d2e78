// Everything that belongs to one network path of a connection: the peer's address, the
// RTT estimate, the congestion controller and pacer, in-flight accounting,
// anti-amplification counters, path validation and the path MTU. A connection sends on
// one path at a time and keeps the previous one briefly after a migration; each path has a
// generation number that its sent packets carry, so in-flight bytes are only ever given
// back to the path that sent them.
#pragma once

#include "ferrule/proto/config.h"
#include "ferrule/proto/congestion/controller.h"
#include "ferrule/proto/mtu_discovery.h"
#include "ferrule/proto/pacer.h"
#include "ferrule/proto/rtt_estimator.h"
#include "ferrule/proto/socket_addr.h"
#include "ferrule/proto/space_id.h"
#include "ferrule/proto/time.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace ferrule::proto {

// Bytes and ack-eliciting packets sent on a path and not yet acknowledged or lost.
struct InFlight {
  uint64_t bytes = 0;
  uint64_t ack_eliciting = 0;

  void insert(uint64_t size, bool is_ack_eliciting) {
    bytes += size;
    ack_eliciting += is_ack_eliciting ? 1 : 0;
  }
  void remove(uint64_t size, bool is_ack_eliciting) {
    bytes = bytes > size ? bytes - size : 0;
    if (is_ack_eliciting && ack_eliciting > 0) ack_eliciting -= 1;
  }
};

struct PathData {
  // A new path to `remote`. MTU discovery runs when the endpoint allows it (its socket
  // does not fragment) and the settings ask for it; the controller comes from the
  // settings' factory, the RTT estimate from `initial_rtt`, the pacer starts full.
  static PathData create(SocketAddr remote, bool allow_mtud,
                         std::optional<uint16_t> peer_max_udp_payload_size, Instant now,
                         uint64_t generation, const TransportConfig& config);

  uint16_t current_mtu() const { return mtud.current_mtu(); }

  // Whether sending `bytes` more would exceed three times what an unvalidated peer sent
  // us (RFC 9000 §8.1).
  bool anti_amplification_blocked(uint64_t bytes) const;

  // Gives back the in-flight share of a packet that was sent on this path generation;
  // false (and nothing changed) for a packet of another generation.
  bool remove_in_flight(uint64_t path_epoch, uint64_t size, bool is_ack_eliciting);

  SocketAddr remote;
  RttEstimator rtt;
  bool sending_ecn = true;  // ECT(0) on outgoing datagrams until loss recovery says otherwise
  Pacer pacer;
  std::unique_ptr<congestion::Controller> congestion{};
  std::optional<uint64_t> challenge{};  // token of an ongoing PATH_CHALLENGE
  bool challenge_pending = false;     // a packet solely for the challenge is still due
  bool validated = false;
  uint64_t total_sent = 0;
  uint64_t total_recvd = 0;
  MtuDiscovery mtud;
  // The first packet sent after the first RTT sample; persistent congestion only counts
  // losses from there on.
  std::optional<std::pair<SpaceId, uint64_t>> first_packet_after_rtt_sample{};
  InFlight in_flight{};
  std::optional<uint64_t> first_packet{};  // number of the first packet sent on the path
  uint64_t generation = 0;
};

}  // namespace ferrule::proto
