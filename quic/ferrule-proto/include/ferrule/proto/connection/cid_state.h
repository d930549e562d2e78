// The connection IDs this side issued to the peer, as far as the connection tracks them:
// how many were issued, which the peer has not retired, and when they expire (only when
// the endpoint's generator gives them a lifetime).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <span>
#include <utility>

#include "ferrule/proto/issued_cid.h"
#include "ferrule/proto/time.h"
#include "ferrule/proto/transport_error.h"
#include "vorn/result.h"

namespace ferrule::proto {

class CidState {
 public:
  // A client starts with its handshake ID (sequence 0) issued.
  CidState(size_t cid_len, std::optional<Duration> lifetime, Instant now, uint64_t issued = 1);

  // IDs the endpoint issued for the connection.
  void record_issued(std::span<const IssuedCid> ids, Instant now);
  // RETIRE_CONNECTION_ID from the peer: whether more IDs may be issued now (fewer than
  // min(limit, 8) remain). PROTOCOL_VIOLATION for IDs that are not in use or not issued.
  vorn::Result<bool, TransportError> on_cid_retirement(uint64_t sequence, uint64_t limit);
  // The earliest expiry of an issued batch.
  std::optional<Instant> next_timeout() const;
  // Drops the expired batch at the front, advancing retire_prior_to past it; the number
  // of IDs that expired.
  uint64_t on_cid_expired();

  size_t cid_len() const { return cid_len_; }
  uint64_t issued() const { return issued_; }
  uint64_t retire_prior_to() const { return retire_prior_to_; }
  size_t active_count() const { return active_.size(); }

 private:
  void track_lifetime(uint64_t sequence, Instant now);

  struct Batch {
    uint64_t sequence;  // the last sequence number of the batch
    Instant expires;
  };
  std::deque<Batch> retire_timestamps_;
  uint64_t issued_;
  std::set<uint64_t> active_;
  uint64_t retire_prior_to_ = 0;
  std::optional<Duration> lifetime_;
  size_t cid_len_;
};

}  // namespace ferrule::proto
