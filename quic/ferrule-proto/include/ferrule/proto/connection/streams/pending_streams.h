// The streams with something to send, in the order packet filling serves them: higher
// priority first; among equal priorities the stream queued earliest, so that a stream
// queued again after it was served goes behind the others (round robin).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "ferrule/proto/stream_id.h"

namespace ferrule::proto {

class PendingStreamsQueue {
 public:
  struct Entry {
    int32_t priority = 0;
    uint64_t recency = 0;  // larger: queued earlier
    StreamId id;
  };

  // Queues `id` behind every stream of the same priority.
  void push_pending(StreamId id, int32_t priority);
  // Puts `id` in the one slot served before the queue (a stream that keeps the sender
  // until it runs dry).
  void push_next(StreamId id, int32_t priority);
  std::optional<StreamId> pop();

  bool empty() const { return !next_ && heap_.empty(); }
  void clear();
  // Every queued stream, in no particular order.
  template <class F>
  bool any_of(F&& f) const {
    if (next_ && f(next_->id)) return true;
    for (const Entry& e : heap_) {
      if (f(e.id)) return true;
    }
    return false;
  }

 private:
  std::optional<Entry> next_;
  std::vector<Entry> heap_;
  uint64_t recency_ = UINT64_MAX;
};

}  // namespace ferrule::proto
