/*
 * Tracks our own connection IDs: how many sequence numbers were issued, which are still active,
 * and, with a lifetime, when each batch must be retired. Issuing adds to active_ and queues an
 * expiry. Expiries pop in order and raise retire_prior_to_. Peer retirements remove from active_
 * and report whether more IDs should be issued.
 */
#include "ferrule/proto/connection/cid_state.h"

#include <algorithm>

#include "vorn/oslog/log.h"

namespace ferrule::proto {

namespace {
constexpr std::string_view kLog = "ferrule_proto::connection";
// Cap on active IDs, applied with the peer's limit.
constexpr uint64_t kLocalCidCount = 8;  // most IDs we keep issued at once
}  // namespace

// Sequences 0 to issued - 1 start out active; their shared expiry is tracked under the highest of
// them.
CidState::CidState(size_t cid_len, std::optional<Duration> lifetime, Instant now, uint64_t issued)
    : issued_(issued), lifetime_(lifetime), cid_len_(cid_len) {
  for (uint64_t s = 0; s < issued; ++s) active_.insert(s);
  if (issued > 0) track_lifetime(issued - 1, now);
}

void CidState::track_lifetime(uint64_t sequence, Instant now) {
  if (!lifetime_) return;
  // If now + lifetime would overflow Instant, nothing is tracked, so the IDs never expire.
  if (*lifetime_ > Instant::max() - now) return;
  const Instant expires = now + *lifetime_;
  // A batch issued at the same instant shares one entry, which records the highest sequence.
  if (!retire_timestamps_.empty() && retire_timestamps_.back().expires == expires) {
    retire_timestamps_.back().sequence = sequence;
    return;
  }
  retire_timestamps_.push_back({sequence, expires});
}

void CidState::record_issued(std::span<const IssuedCid> ids, Instant now) {
  if (ids.empty()) return;
  // issued_ counts IDs, so the caller must supply consecutive sequence numbers.
  issued_ += ids.size();
  for (const IssuedCid& c : ids) active_.insert(c.sequence);
  track_lifetime(ids.back().sequence, now);
}

vorn::Result<bool, TransportError> CidState::on_cid_retirement(uint64_t sequence, uint64_t limit) {
  // With zero-length IDs there is nothing to retire.
  if (cid_len_ == 0) {
    return vorn::err(TransportError::protocol_violation("RETIRE_CONNECTION_ID when CIDs aren't in use"));
  }
  if (sequence >= issued_) {
    VLOG_DEBUG(kLog, "got RETIRE_CONNECTION_ID for unissued sequence number {}", sequence);
    return vorn::err(
        TransportError::protocol_violation("RETIRE_CONNECTION_ID for unissued sequence number"));
  }
  active_.erase(sequence);
  // True means fewer than min(limit, 8) IDs remain active, so more should be issued. Example:
  // limit 4 and 4 active, one retired, gives 3 < 4, so true.
  return active_.size() < std::min(limit, kLocalCidCount);
}

std::optional<Instant> CidState::next_timeout() const {
  if (retire_timestamps_.empty()) return std::nullopt;
  // Entries are pushed in time order with one fixed lifetime, so the front expires first.
  return retire_timestamps_.front().expires;
}

uint64_t CidState::on_cid_expired() {
  if (retire_timestamps_.empty()) return 0;
  const uint64_t last = retire_timestamps_.front().sequence;
  retire_timestamps_.pop_front();
  const uint64_t before = retire_prior_to_;
  // Never decreases. Example: retire_prior_to_ 2 with an expired batch ending at 5 becomes 6 and
  // returns 4 newly retired IDs.
  retire_prior_to_ = std::max(retire_prior_to_, last + 1);
  return retire_prior_to_ - before;
}

}  // namespace ferrule::proto
