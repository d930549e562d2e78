// One packet-number space (Initial, Handshake, Data; RFC 9000 §12.3): its keys, what was
// received and must be acknowledged, what was sent and is not yet acknowledged or lost,
// and what waits to be sent.
#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include "ferrule/proto/connection/crypto_reassembler.h"
#include "ferrule/proto/connection/pending_acks.h"
#include "ferrule/proto/connection/retransmits.h"
#include "ferrule/proto/connection/sent_packet_map.h"
#include "ferrule/proto/crypto/keys.h"
#include "ferrule/proto/frame.h"
#include "ferrule/proto/range_set/dedup.h"
#include "ferrule/proto/time.h"

namespace ferrule::proto {

struct PacketSpace {
  // ---- Keys ----
  // Header and packet keys of this level; absent before the TLS layer provides them and
  // after the space is discarded. (Data: the 1-RTT keys of the current key phase.)
  std::optional<crypto::Keys> crypto;
  // Packets sealed with the current packet key (AEAD limits, key updates).
  uint64_t sent_with_keys = 0;

  // ---- Receiving (the receive path fills these) ----
  Dedup dedup;
  uint64_t largest_received_pn = 0;
  PendingAcks pending_acks;
  EcnCounts ecn_counters;  // ECN codepoints of received packets
  CryptoReassembler crypto_stream;  // the received CRYPTO stream of this level

  // ---- Sending ----
  Retransmits pending;
  bool ping_due = false;
  bool immediate_ack_due = false;
  // Probe datagrams still owed after a probe timeout; they bypass congestion control.
  uint32_t probes_due = 0;
  uint64_t next_packet_number = 0;
  uint64_t crypto_offset = 0;  // next offset of our CRYPTO stream

  // ---- Loss recovery ----
  SentPacketMap sent_packets;
  uint64_t in_flight = 0;  // bytes of sent_packets counted in flight
  std::optional<uint64_t> largest_acked_packet;
  Instant largest_acked_packet_sent{};
  std::optional<uint64_t> largest_ack_eliciting_sent;
  // Non-ack-eliciting packets sent after the largest ack-eliciting one; beyond 1000 the
  // oldest of them are forgotten, so that an ACK-only flow cannot grow the map forever.
  uint64_t unacked_non_ack_eliciting_tail = 0;
  std::optional<Instant> time_of_last_ack_eliciting_packet;
  // When the earliest outstanding packet crosses the time threshold.
  std::optional<Instant> loss_time;
  // Packets declared lost lately (number -> send time): an ACK of all of them means the
  // losses were spurious.
  std::map<uint64_t, Instant> lost_packets;
  EcnCounts ecn_feedback;  // the counts the peer last reported

  // The next packet number (below 2^62), counted against the current keys.
  uint64_t get_tx_number() {
    ++sent_with_keys;
    return next_packet_number++;
  }
  // Removes a sent packet; keeps the non-ack-eliciting tail count right.
  std::optional<SentPacket> take(uint64_t packet_number);
  bool has_keys() const { return crypto.has_value(); }
};

}  // namespace ferrule::proto
