// Connection IDs: the peer's (NEW_CONNECTION_ID, switching, reset tokens) and ours as far
// as the connection tracks them.
#include <algorithm>

#include "ferrule/proto/connection/connection.h"
#include "ferrule/proto/constant_time.h"
#include "vorn/oslog/log.h"

namespace ferrule::proto {

namespace {
constexpr std::string_view kLog = "ferrule_proto::connection";
// Most RETIRE_CONNECTION_ID sequence numbers waiting to be sent.
constexpr size_t kMaxCidsToRetire = 10 * CidQueue::kLen;
constexpr uint64_t kLocalCidCount = 8;

TransportError too_many_retired() {
  return TransportError::connection_id_limit_error("queued too many retired CIDs");
}
}  // namespace

void Connection::update_rem_cid() {
  auto retired = rem_cids_.next();
  if (!retired) return;
  auto& to_retire = space(SpaceId::kData).pending.cids_to_retire;
  for (uint64_t s = retired->sequences.start; s < retired->sequences.end; ++s) to_retire.push_back(s);
  if (retired->reset_token) {
    set_reset_token(*retired->reset_token);
  } else {
    peer_reset_token_.reset();
  }
}

void Connection::set_reset_token(ResetToken token) {
  endpoint_events_.push_back(endpoint_event::ResetToken{path_.remote, token});
  peer_reset_token_ = token;
}

void Connection::issue_first_cids(Instant now) {
  if (local_cids_.cid_len() == 0) return;
  const uint64_t limit = std::min(peer_params_.active_connection_id_limit.value(), kLocalCidCount);
  // The handshake ID counts against the limit.
  const uint64_t n = limit > 0 ? limit - 1 : 0;
  if (n == 0) return;
  endpoint_events_.push_back(endpoint_event::NeedIdentifiers{now, n});
}

void Connection::on_new_identifiers(Instant now, std::vector<IssuedCid> ids) {
  local_cids_.record_issued(ids, now);
  auto& pending = space(SpaceId::kData).pending.cids_to_issue;
  // Sent last first: keep the lowest sequence at the back.
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) pending.push_back(*it);
  if (auto t = local_cids_.next_timeout()) {
    if (!timers_.is_set(Timer::kPushNewCid) || timers_.is_expired(Timer::kPushNewCid, now)) {
      VLOG_TRACE(kLog, "CID {} will expire at {}", local_cids_.issued() - 1,
                 std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count());
      timers_.set(Timer::kPushNewCid, *t);
    }
  }
}

vorn::Result<void, TransportError> Connection::on_new_connection_id(const frame::NewConnectionId& f) {
  VLOG_TRACE(kLog, "NEW_CONNECTION_ID sequence {} id {} retire_prior_to {}", f.sequence, f.id,
             f.retire_prior_to);
  if (rem_cids_.active().empty()) {
    return vorn::err(TransportError::protocol_violation("NEW_CONNECTION_ID when CIDs aren't in use"));
  }
  if (f.retire_prior_to > f.sequence) {
    return vorn::err(TransportError::protocol_violation("NEW_CONNECTION_ID retiring unissued CIDs"));
  }
  auto& to_retire = space(SpaceId::kData).pending.cids_to_retire;
  auto r = rem_cids_.insert(f.sequence, f.id, f.reset_token, f.retire_prior_to);
  if (!r) {
    if (r.error() == CidQueue::InsertError::kExceedsLimit) {
      return vorn::err(TransportError::connection_id_limit_error(""));
    }
    VLOG_TRACE(kLog, "discarding already-retired");
    // Our earlier RETIRE_CONNECTION_ID may have been lost; say it again. A peer repeating
    // itself faster than we send must not grow the queue without end.
    if (to_retire.size() + 1 > kMaxCidsToRetire) return vorn::err(too_many_retired());
    to_retire.push_back(f.sequence);
    return {};
  }
  if (*r) {
    const Range seqs = (*r)->sequences;
    if (to_retire.size() + seqs.length() > kMaxCidsToRetire) return vorn::err(too_many_retired());
    for (uint64_t s = seqs.start; s < seqs.end; ++s) to_retire.push_back(s);
    if ((*r)->reset_token) {
      set_reset_token(*(*r)->reset_token);
    } else {
      peer_reset_token_.reset();
    }
  }
  if (is_server(side_) && rem_cids_.active_seq() == 0) update_rem_cid();
  return {};
}

bool Connection::is_stateless_reset(std::span<const uint8_t> packet) const {
  // Only a token the peer gave us can end the connection; a missing one matches nothing.
  if (!peer_reset_token_ || packet.size() < kResetTokenSize + 5) return false;
  return !constant_time_ne(packet.last<kResetTokenSize>(),
                           std::span<const uint8_t, kResetTokenSize>(peer_reset_token_->bytes));
}

}  // namespace ferrule::proto
