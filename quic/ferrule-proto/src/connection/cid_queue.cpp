/*
 * Ring of kLen slots holding the peer's connection IDs. A sequence number maps to slot (cursor_ +
 * sequence - offset_) % kLen, and the slot at cursor_ holds the active ID, with sequence offset_.
 * insert stores new IDs and, on retire_prior_to, clears old slots and moves the cursor to the
 * first remaining ID. next switches to the next stored ID. Both report the retired sequence range
 * and the reset token of the new active ID.
 */
#include "ferrule/proto/connection/cid_queue.h"

#include <algorithm>

#include "vorn/oslog/log.h"

namespace ferrule::proto {

ConnectionId CidQueue::active() const {
  // With no active slot, an empty ID is returned and an error logged, rather than failing.
  if (!slots_[cursor_]) {
    VLOG_ERROR("ferrule_proto::cid_queue", "No active CID found, returning empty CID");
    return ConnectionId();
  }
  return slots_[cursor_]->id;
}

}  // namespace ferrule::proto

namespace ferrule::proto {

namespace {
constexpr std::string_view kLog = "ferrule_proto::cid_queue";
}

vorn::Result<std::optional<CidQueue::Retired>, CidQueue::InsertError> CidQueue::insert(
    uint64_t sequence, const ConnectionId& cid, const ResetToken& reset_token, uint64_t retire_prior_to) {
  // Below offset_ the sequence was already retired.
  if (sequence < offset_) return vorn::err(InsertError::kRetired);
  const uint64_t index = sequence - offset_;
  const uint64_t retired = retire_prior_to > offset_ ? retire_prior_to - offset_ : 0;
  // Retiring frees slots, so a sequence number that far ahead may still fit.
  if (index >= kLen + retired) return vorn::err(InsertError::kExceedsLimit);

  // Clears up to kLen slots starting at the current active one; one per retired sequence.
  for (uint64_t i = 0; i < std::min<uint64_t>(retired, kLen); ++i) {
    slots_[(cursor_ + i) % kLen].reset();
  }
  // Stored after the clearing, because an index of kLen or more wraps onto a slot that was just
  // cleared.
  slots_[(cursor_ + index) % kLen] = Slot{cid, reset_token};
  if (retired == 0) return std::optional<Retired>();

  cursor_ = (cursor_ + retired) % kLen;
  // The new active ID is the first filled slot from the new cursor. offset_ then covers the gap as
  // well. Example: offset_ 4, retire_prior_to 5 and the first filled slot one past the new cursor
  // give offset_ 6 and retire [4, 6).
  for (size_t i = 0; i < kLen; ++i) {
    const size_t slot = (cursor_ + i) % kLen;
    if (!slots_[slot]) continue;
    cursor_ = slot;
    const uint64_t old_offset = offset_;
    offset_ = retire_prior_to + i;
    Retired r;
    // Sequence numbers at or beyond old_offset + kLen were never received; they are
    // retired when (if) they arrive.
    r.sequences = Range{old_offset, std::min(offset_, old_offset + kLen)};
    r.reset_token = slots_[slot]->reset_token;
    if (!r.reset_token) VLOG_ERROR(kLog, "Non-initial CID missing reset token");
    return std::optional<Retired>(r);
  }
  // No ID left: nothing is retired, and no new active ID is chosen.
  VLOG_ERROR(kLog, "Failed to retire CID: no CID available to supply");
  return std::optional<Retired>();
}

// Starts at 1 to skip the current slot. It frees the current ID plus any empty gap before the next
// one. Example: offset_ 3 with the next ID two slots on retires [3, 5). With no other ID it
// returns nullopt, and the current one stays active.
std::optional<CidQueue::Retired> CidQueue::next() {
  for (size_t i = 1; i < kLen; ++i) {
    const size_t slot = (cursor_ + i) % kLen;
    if (!slots_[slot]) continue;
    slots_[cursor_].reset();
    const uint64_t old_offset = offset_;
    offset_ += i;
    cursor_ = slot;
    Retired r{Range{old_offset, offset_}, slots_[slot]->reset_token};
    if (!r.reset_token) VLOG_ERROR(kLog, "Non-initial CID missing reset token in next()");
    return r;
  }
  return std::nullopt;
}

}  // namespace ferrule::proto
