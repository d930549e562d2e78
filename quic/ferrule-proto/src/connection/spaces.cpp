/*
 * Removes a sent packet by its number and takes its size and non-ack-eliciting tail count out of
 * the space's accounting.
 */
#include "ferrule/proto/connection/spaces.h"

namespace ferrule::proto {

std::optional<SentPacket> PacketSpace::take(uint64_t packet_number) {
  auto it = sent_packets.find(packet_number);
  if (it == sent_packets.end()) return std::nullopt;
  SentPacket p = std::move(it->second);
  sent_packets.erase(it);
  // Clamped at zero rather than wrapping when in_flight is smaller than the packet.
  in_flight = in_flight > p.size ? in_flight - p.size : 0;
  if (!p.ack_eliciting && unacked_non_ack_eliciting_tail > 0 &&
      (!largest_ack_eliciting_sent || packet_number > *largest_ack_eliciting_sent)) {
    --unacked_non_ack_eliciting_tail;
  }
  return p;
}

}  // namespace ferrule::proto
