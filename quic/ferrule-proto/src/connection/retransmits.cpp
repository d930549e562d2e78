/*
 * Retransmits collects control frames still owed to the peer. is_clear and is_empty test whether
 * anything is left, and operator|= merges what a lost packet carried back into the pending set.
 * ThinRetransmits may hold no Retransmits at all, so merging a lost packet without control frames
 * changes nothing.
 */
#include "ferrule/proto/connection/retransmits.h"

#include "ferrule/proto/connection/stream_source.h"

namespace ferrule::proto {

bool Retransmits::is_clear() const {
  return !max_data_due && !max_streams_due[0] && !max_streams_due[1] && resets_due.empty() &&
         stop_sendings_due.empty() && stream_credit_due.empty() && crypto_due.empty() &&
         cids_to_issue.empty() && cids_to_retire.empty() && !ack_frequency_due &&
         !handshake_done_due && tokens_due.empty();
}

// Unlike is_clear, a stream_credit_due entry counts only when the StreamSource reports
// can_send_flow_control for that stream, and a data-blocked signal pending in the streams also
// counts. With only non-sendable credit entries, is_empty is true while is_clear is false.
bool Retransmits::is_empty(const StreamSource& streams) const {
  if (max_data_due || max_streams_due[0] || max_streams_due[1] || !resets_due.empty() ||
      !stop_sendings_due.empty() || !crypto_due.empty() || !cids_to_issue.empty() ||
      !cids_to_retire.empty() || ack_frequency_due || handshake_done_due || !tokens_due.empty()) {
    return false;
  }
  for (StreamId id : stream_credit_due) {
    if (streams.can_send_flow_control(id)) return false;
  }
  return !streams.data_blocked_pending();
}

// `lost` is moved from, so the caller's value is consumed. Flags are OR-ed, and the lists are
// appended after what is already pending, except crypto_due, which goes in front.
Retransmits& operator|=(Retransmits& pending, ThinRetransmits&& lost) {
  ThinRetransmits taken = std::move(lost);
  Retransmits* r = taken.get();
  if (r == nullptr) return pending;
  pending.max_data_due |= r->max_data_due;
  pending.max_streams_due[0] |= r->max_streams_due[0];
  pending.max_streams_due[1] |= r->max_streams_due[1];
  pending.resets_due.insert(pending.resets_due.end(), r->resets_due.begin(), r->resets_due.end());
  pending.stop_sendings_due.insert(pending.stop_sendings_due.end(), r->stop_sendings_due.begin(),
                                   r->stop_sendings_due.end());
  pending.stream_credit_due.insert(r->stream_credit_due.begin(), r->stream_credit_due.end());
  // Front, keeping their order: pushing each to the front in reverse does that.
  for (auto it = r->crypto_due.rbegin(); it != r->crypto_due.rend(); ++it) {
    // For example, pending crypto [c] and lost [a, b] give [a, b, c], so the older lost data is
    // sent first.
    pending.crypto_due.push_front(std::move(*it));
  }
  pending.cids_to_issue.insert(pending.cids_to_issue.end(), r->cids_to_issue.begin(),
                               r->cids_to_issue.end());
  pending.cids_to_retire.insert(pending.cids_to_retire.end(), r->cids_to_retire.begin(),
                                r->cids_to_retire.end());
  pending.ack_frequency_due |= r->ack_frequency_due;
  pending.handshake_done_due |= r->handshake_done_due;
  pending.tokens_due.insert(pending.tokens_due.end(), r->tokens_due.begin(), r->tokens_due.end());
  return pending;
}

}  // namespace ferrule::proto
