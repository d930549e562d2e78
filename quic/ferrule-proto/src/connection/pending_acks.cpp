/*
 * Tracks the packet numbers still to be acknowledged in one packet space and decides when an ACK
 * must go out at once. packet_received counts the packets and raises the immediate flag on a count
 * threshold or on reordering. acks_sent clears the counters and records the largest ack-eliciting
 * number as acknowledged; the next reordering check measures gaps above that number.
 */
#include "ferrule/proto/connection/pending_acks.h"

namespace ferrule::proto {

void PendingAcks::insert_one(uint64_t packet_number, Instant now) {
  ranges_.insert_one(packet_number);
  // The peer keeps the newest ranges; the oldest are the ones it has most likely seen.
  while (ranges_.size() > kMaxAckRanges) ranges_.pop_min();
  if (!largest_packet_ || packet_number > largest_packet_->first) {
    largest_packet_ = std::pair{packet_number, now};
  }
}

bool PendingAcks::packet_received(Instant now, uint64_t packet_number, bool ack_eliciting,
                                  const Dedup& dedup) {
  if (!ack_eliciting) {
    ++non_ack_eliciting_since_last_ack_sent_;
    return false;
  }
  const auto prev_largest = largest_ack_eliciting_packet_;
  if (!prev_largest || packet_number > *prev_largest) largest_ack_eliciting_packet_ = packet_number;
  ++ack_eliciting_since_last_ack_sent_;
  if (!earliest_ack_eliciting_since_last_ack_sent_) {
    earliest_ack_eliciting_since_last_ack_sent_ = now;
  }

  // With a threshold of 1, the first ack-eliciting packet leaves the count at 1. The second raises
  // it to 2, which forces an ACK.
  if (ack_eliciting_since_last_ack_sent_ > ack_eliciting_threshold_) immediate_ack_required_ = true;

  // Reordering (RFC 9000 §13.2.1): a late packet, or a gap of at least the threshold
  // below this one, is acknowledged at once so the peer's loss detection sees it soon.
  if (reordering_threshold_ > 0 && prev_largest) {
    if (packet_number < *prev_largest) {
      immediate_ack_required_ = true;
    } else if (largest_acked_ && packet_number > *largest_acked_) {
      if (auto missing = dedup.smallest_missing_in_interval(*largest_acked_, packet_number)) {
        // Example: largest acked is 10, packet 15 arrives, 11 is missing, and the threshold is 3.
        // Since 15 - 11 = 4 is at least 3, the ACK goes out now.
        if (packet_number - *missing >= reordering_threshold_) immediate_ack_required_ = true;
      }
    }
  }
  // True means the ACK may be delayed, and the caller arms its max-ack-delay timer.
  return !immediate_ack_required_;
}

void PendingAcks::on_max_ack_delay_timeout() {
  if (ack_eliciting_since_last_ack_sent_ > 0) immediate_ack_required_ = true;
}

void PendingAcks::require_ack_if_many_non_eliciting() {
  if (non_ack_eliciting_since_last_ack_sent_ > kMaxNonAckElicitingUnacked) {
    immediate_ack_required_ = true;
  }
}

void PendingAcks::acks_sent() {
  immediate_ack_required_ = false;
  ack_eliciting_since_last_ack_sent_ = 0;
  non_ack_eliciting_since_last_ack_sent_ = 0;
  earliest_ack_eliciting_since_last_ack_sent_.reset();
  largest_acked_ = largest_ack_eliciting_packet_;
}

void PendingAcks::subtract_up_to(uint64_t largest) {
  // At the top of the range largest + 1 would wrap to 0, so that case clears every range instead.
  if (largest == UINT64_MAX) {
    ranges_ = ArrayRangeSet();
    return;
  }
  ranges_.remove_below(largest + 1);
}

void PendingAcks::set_ack_frequency_params(uint64_t ack_eliciting_threshold,
                                           uint64_t reordering_threshold) {
  ack_eliciting_threshold_ = ack_eliciting_threshold;
  reordering_threshold_ = reordering_threshold;
}

Duration PendingAcks::ack_delay(Instant now) const {
  // Zero when nothing has been received, or when the clock reads earlier than that arrival.
  if (!largest_packet_ || now < largest_packet_->second) return Duration::zero();
  return now - largest_packet_->second;
}

}  // namespace ferrule::proto
