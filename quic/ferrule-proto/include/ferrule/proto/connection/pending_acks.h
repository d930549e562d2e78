// What one packet-number space still has to acknowledge, and when: the received packet
// numbers not yet known to the peer (at most 64 ranges, the lowest dropped beyond that),
// the counters that decide between an immediate and a delayed ACK (RFC 9000 §13.2.1, with
// the thresholds an ACK_FREQUENCY frame may set), and the receive time of the largest
// packet for the ACK Delay field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "ferrule/proto/range_set/array_range_set.h"
#include "ferrule/proto/range_set/dedup.h"
#include "ferrule/proto/time.h"

namespace ferrule::proto {

class PendingAcks {
 public:
  static constexpr size_t kMaxAckRanges = 64;
  // More non-ack-eliciting packets than this since the last ACK make an ACK due.
  static constexpr uint64_t kMaxNonAckElicitingUnacked = 10;

  // Records a received packet number.
  void insert_one(uint64_t packet_number, Instant now);
  // Decides how an authenticated packet is acknowledged; `dedup` must already hold it.
  // Returns true when a delayed ACK is wanted (the MaxAckDelay timer should run).
  bool packet_received(Instant now, uint64_t packet_number, bool ack_eliciting,
                       const Dedup& dedup);
  void set_immediate_ack_required() { immediate_ack_required_ = true; }
  // The MaxAckDelay timer expired: a delayed ACK becomes due.
  void on_max_ack_delay_timeout();
  // An ACK frame for these ranges went out.
  void acks_sent();
  // The peer has seen our ACK of everything up to `largest`: stop reporting it.
  void subtract_up_to(uint64_t largest);
  // ACK_FREQUENCY from the peer.
  void set_ack_frequency_params(uint64_t ack_eliciting_threshold, uint64_t reordering_threshold);

  // An ACK must be sent now.
  bool can_send() const { return immediate_ack_required_ && !ranges_.empty(); }
  bool immediate_ack_required() const { return immediate_ack_required_; }
  const ArrayRangeSet& ranges() const { return ranges_; }
  // Time since the largest packet arrived (zero before any).
  Duration ack_delay(Instant now) const;
  uint64_t non_ack_eliciting_since_last_ack_sent() const {
    return non_ack_eliciting_since_last_ack_sent_;
  }
  uint64_t ack_eliciting_since_last_ack_sent() const { return ack_eliciting_since_last_ack_sent_; }
  std::optional<Instant> earliest_ack_eliciting_since_last_ack_sent() const {
    return earliest_ack_eliciting_since_last_ack_sent_;
  }
  // More than 10 non-ack-eliciting packets since the last ACK: an ACK becomes due, so
  // that a peer sending only ACKs still learns what arrived.
  void require_ack_if_many_non_eliciting();

 private:
  ArrayRangeSet ranges_;
  bool immediate_ack_required_ = false;
  uint64_t ack_eliciting_since_last_ack_sent_ = 0;
  uint64_t non_ack_eliciting_since_last_ack_sent_ = 0;
  std::optional<Instant> earliest_ack_eliciting_since_last_ack_sent_;
  std::optional<std::pair<uint64_t, Instant>> largest_packet_;  // number, receive time
  std::optional<uint64_t> largest_ack_eliciting_packet_;
  // The largest ack-eliciting packet an ACK we sent reported.
  std::optional<uint64_t> largest_acked_;
  uint64_t ack_eliciting_threshold_ = 1;
  uint64_t reordering_threshold_ = 1;
};

}  // namespace ferrule::proto
