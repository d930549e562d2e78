#include "ferrule/proto/connection/streams/pending_streams.h"

#include <algorithm>
#include <tuple>

namespace ferrule::proto {

namespace {
bool entry_less(const PendingStreamsQueue::Entry& a, const PendingStreamsQueue::Entry& b) {
  return std::tie(a.priority, a.recency, a.id) < std::tie(b.priority, b.recency, b.id);
}
}  // namespace

void PendingStreamsQueue::push_pending(StreamId id, int32_t priority) {
  // Counting down makes a stream queued later compare lower among equal priorities.
  --recency_;
  heap_.push_back(Entry{priority, recency_, id});
  std::push_heap(heap_.begin(), heap_.end(), entry_less);
}

void PendingStreamsQueue::push_next(StreamId id, int32_t priority) {
  if (next_) {
    // Not expected (the slot is filled right after it was emptied); keep the old entry.
    heap_.push_back(*next_);
    std::push_heap(heap_.begin(), heap_.end(), entry_less);
  }
  next_ = Entry{priority, 0, id};
}

std::optional<StreamId> PendingStreamsQueue::pop() {
  if (next_) {
    const StreamId id = next_->id;
    next_.reset();
    return id;
  }
  if (heap_.empty()) return std::nullopt;
  std::pop_heap(heap_.begin(), heap_.end(), entry_less);
  const StreamId id = heap_.back().id;
  heap_.pop_back();
  return id;
}

void PendingStreamsQueue::clear() {
  next_.reset();
  heap_.clear();
  recency_ = UINT64_MAX;
}

}  // namespace ferrule::proto
