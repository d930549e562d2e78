// The ACK-frequency extension (draft-ietf-quic-ack-frequency) as far as the connection
// uses it: the peer's max ACK delay that probe timeouts allow for, the ACK_FREQUENCY
// request in flight, and our own max ACK delay that the peer may change.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "ferrule/proto/config.h"
#include "ferrule/proto/time.h"
#include "ferrule/proto/transport_parameters.h"

namespace ferrule::proto {

class AckFrequencyState {
 public:
  // Our own max ACK delay until the peer asks otherwise (RFC 9000 default, 25 ms).
  explicit AckFrequencyState(Duration local_max_ack_delay = std::chrono::milliseconds(25));

  // The max ACK delay to request: the configured one, else the peer's, clamped to
  // [peer's min_ack_delay, max(rtt, 25 ms)].
  Duration candidate_max_ack_delay(Duration rtt, const AckFrequencyConfig& config,
                                   const TransportParameters& peer_params) const;
  // The peer's max ACK delay, or the larger of it and what our in-flight request asks.
  Duration max_ack_delay_for_pto() const;
  // Whether a new ACK_FREQUENCY frame is worth sending: none was sent yet, or the
  // candidate differs from the current value by more than 20%.
  bool should_send_ack_frequency(Duration rtt, const AckFrequencyConfig& config,
                                 const TransportParameters& peer_params) const;
  // Sequence number for the next ACK_FREQUENCY frame.
  uint64_t next_sequence_number();
  void ack_frequency_sent(uint64_t packet_number, Duration requested_max_ack_delay);
  // Packet `packet_number` was acknowledged.
  void on_acked(uint64_t packet_number);

  Duration peer_max_ack_delay = std::chrono::milliseconds(25);
  // Receive side (set by ACK_FREQUENCY frames from the peer).
  Duration max_ack_delay;
  std::optional<uint64_t> last_ack_frequency_sequence;

  const std::optional<std::pair<uint64_t, Duration>>& in_flight() const { return in_flight_; }

 private:
  std::optional<std::pair<uint64_t, Duration>> in_flight_;  // packet number, requested delay
  uint64_t next_outgoing_sequence_ = 0;
};

}  // namespace ferrule::proto
