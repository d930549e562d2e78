/*
 * Keeps the sender side of the ACK_FREQUENCY exchange: which max ack delay the peer uses, and at
 * most one request still waiting for an ack. The usual order is as follows.
 * should_send_ack_frequency decides, next_sequence_number numbers the frame, ack_frequency_sent
 * records its packet number and delay, and on_acked makes that delay current once that packet is
 * acked. Until then, PTO uses the larger of the old and requested delays.
 */
#include "ferrule/proto/connection/ack_frequency.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace ferrule::proto {

using namespace std::chrono_literals;

AckFrequencyState::AckFrequencyState(Duration local_max_ack_delay)
    : max_ack_delay(local_max_ack_delay) {}

// The result lies between the peer's minimum ack delay (microseconds, 0 if absent) and max(rtt, 25
// ms). Example: rtt 10 ms with a peer minimum of 30 ms gives 30 ms.
Duration AckFrequencyState::candidate_max_ack_delay(Duration rtt, const AckFrequencyConfig& config,
                                                    const TransportParameters& peer_params) const {
  const Duration lower = std::chrono::microseconds(
      static_cast<int64_t>(peer_params.min_ack_delay ? peer_params.min_ack_delay->value() : 0));
  const Duration upper = std::max<Duration>(rtt, 25ms);
  const Duration wanted = config.max_ack_delay.value_or(peer_max_ack_delay);
  // With a peer minimum above the upper bound the interval is empty; the peer's minimum
  // wins, since it would refuse anything lower.
  if (lower > upper) return lower;
  return std::clamp(wanted, lower, upper);
}

Duration AckFrequencyState::max_ack_delay_for_pto() const {
  // The peer may already be using either delay, so the larger one keeps PTO from firing early.
  if (in_flight_) return std::max(peer_max_ack_delay, in_flight_->second);
  return peer_max_ack_delay;
}

bool AckFrequencyState::should_send_ack_frequency(Duration rtt, const AckFrequencyConfig& config,
                                                  const TransportParameters& peer_params) const {
  // No frame sent yet: always send the first one.
  if (next_outgoing_sequence_ == 0) return true;
  const Duration current = in_flight_ ? in_flight_->second : peer_max_ack_delay;
  const float candidate_s =
      std::chrono::duration<float>(candidate_max_ack_delay(rtt, config, peer_params)).count();
  const float current_s = std::chrono::duration<float>(current).count();
  // A zero current delay can't be divided by; any non-zero candidate counts as a change.
  if (current_s == 0.0f) return candidate_s != 0.0f;
  // Sends only on a relative change above 20%. Example: current 25 ms and candidate 31 ms differ
  // by 24%, so a frame is sent.
  return std::fabs(candidate_s / current_s - 1.0f) > 0.2f;
}

uint64_t AckFrequencyState::next_sequence_number() { return next_outgoing_sequence_++; }

void AckFrequencyState::ack_frequency_sent(uint64_t packet_number, Duration requested) {
  in_flight_ = std::pair{packet_number, requested};
}

// Only the packet of the latest request counts; acks of packets from earlier requests are ignored,
// since ack_frequency_sent replaced them.
void AckFrequencyState::on_acked(uint64_t packet_number) {
  if (in_flight_ && in_flight_->first == packet_number) {
    peer_max_ack_delay = in_flight_->second;
    in_flight_.reset();
  }
}

}  // namespace ferrule::proto
