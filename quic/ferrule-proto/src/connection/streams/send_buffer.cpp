/*
 * Tracks one send stream's bytes from write to acknowledgement. write appends chunks at offset_;
 * next_range and mark_sent either drain retransmits_ or move unsent_ forward; retransmit queues
 * lost ranges again, minus the parts already acknowledged. ack stores out-of-order ranges in acks_
 * and, once they reach acked_prefix_, folds them into the prefix and drops or trims the front
 * segments, so copy_to can only serve bytes that are not yet released.
 */
#include "send_buffer.h"

#include <algorithm>

#include "ferrule/proto/coding.h"

namespace ferrule::proto {

void SendBuffer::write(Bytes data) {
  // An empty write adds no segment and leaves offset_ as it was.
  if (data.empty()) return;
  const uint64_t len = data.size();
  segments_.push_back(Segment{offset_, std::move(data)});
  offset_ += len;
}

std::pair<Range, bool> SendBuffer::next_range() const {
  // Retransmissions go before new data. The lowest queued range is returned whole, and the caller
  // reports the part it sent through mark_sent.
  if (!retransmits_.empty()) {
    const auto& [start, end] = *retransmits_.begin();
    return {Range{start, end}, true};
  }
  return {Range{unsent_, offset_}, false};
}

void SendBuffer::mark_sent(Range sent, bool retransmission) {
  if (retransmission) {
    retransmits_.remove(sent);
  } else {
    // max keeps unsent_ from moving back if a reported range ends below it.
    unsent_ = std::max(unsent_, sent.end);
  }
}

void SendBuffer::copy_to(Range r, std::vector<uint8_t>& out) const {
  if (r.empty()) return;
  // The segment holding r.start: the last one starting at or before it.
  auto it = std::upper_bound(segments_.begin(), segments_.end(), r.start,
                             [](uint64_t off, const Segment& s) { return off < s.offset; });
  if (it == segments_.begin()) return;  // below the acknowledged prefix: nothing held
  --it;
  uint64_t pos = r.start;
  for (; it != segments_.end() && pos < r.end; ++it) {
    const uint64_t seg_end = it->offset + it->data.size();
    // Example: segments at 0 (10 bytes) and 10 (5 bytes), r = [8, 12): bytes 8..10 of the first
    // and 0..2 of the second are copied, and pos goes 8, 10, 12.
    if (seg_end <= pos) continue;
    const size_t from = static_cast<size_t>(pos - it->offset);
    const size_t to = static_cast<size_t>(std::min(r.end, seg_end) - it->offset);
    write_bytes(out, it->data.span().subspan(from, to - from));
    pos = it->offset + to;
  }
}

void SendBuffer::ack(Range r) {
  // Clamp to the bytes still tracked: those below acked_prefix_ were released, and those at or
  // past offset_ were never written.
  r.start = std::max(r.start, acked_prefix_);
  r.end = std::min(r.end, offset_);
  if (r.empty()) return;
  retransmits_.remove(r);
  uint64_t already = 0;
  {
    // replace yields the parts of r already in acks_, so each byte counts once even when acks
    // overlap. Example: acks_ holds [10, 20) and r is [15, 25): already is 5, so acked_above_
    // grows by 5.
    auto dups = acks_.replace(r);
    while (auto d = dups.next()) already += d->length();
  }
  acked_above_ += r.length() - already;

  // Release the acknowledged prefix.
  while (acks_.min() == acked_prefix_) {
    // Example: the prefix is 0 and acks_ holds [0, 10): the prefix becomes 10 and acked_above_
    // drops by 10.
    const Range prefix = *acks_.pop_min();
    acked_above_ -= prefix.length();
    acked_prefix_ = prefix.end;
  }
  // Segments wholly below the new prefix are dropped, and the one straddling it is trimmed, so
  // segments_ starts at acked_prefix_.
  while (!segments_.empty()) {
    Segment& front = segments_.front();
    const uint64_t front_end = front.offset + front.data.size();
    if (front_end <= acked_prefix_) {
      segments_.pop_front();
      continue;
    }
    if (front.offset < acked_prefix_) {
      front.data.advance(static_cast<size_t>(acked_prefix_ - front.offset));
      front.offset = acked_prefix_;
    }
    break;
  }
}

void SendBuffer::retransmit(Range r) {
  r.start = std::max(r.start, acked_prefix_);
  // Bytes never sent can't have been lost; they still go out as new data from unsent_.
  r.end = std::min(r.end, unsent_);
  if (r.empty()) return;
  retransmits_.insert(r);
  // Acknowledged parts (a copy sent later may have arrived) need no second copy. Only the
  // acknowledged ranges meeting r are visited: a long transfer holds many below it.
  for (auto it = acks_.first_ending_after(r.start); it != acks_.end() && it->first < r.end; ++it) {
    retransmits_.remove({it->first, it->second});
  }
}

void SendBuffer::retransmit_all() {
  // Rewinding unsent_ sends every unreleased byte again as new data, including those acknowledged
  // above the prefix, so the queued ranges are no longer needed.
  retransmits_.clear();
  unsent_ = acked_prefix_;
}

void SendBuffer::clear_data() {
  segments_.clear();
  retransmits_.clear();
  acks_.clear();
  acked_above_ = 0;
  // The prefix and unsent_ move to offset_: unacked() becomes 0 and has_unsent_data() false, while
  // offset() keeps the final size.
  acked_prefix_ = offset_;
  unsent_ = offset_;
}

}  // namespace ferrule::proto
