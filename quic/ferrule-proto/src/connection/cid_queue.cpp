#include "ferrule/proto/connection/cid_queue.h"

#include "vorn/oslog/log.h"

namespace ferrule::proto {

ConnectionId CidQueue::active() const {
  if (!slots_[cursor_]) {
    VLOG_ERROR("ferrule_proto::cid_queue", "No active CID found, returning empty CID");
    return ConnectionId();
  }
  return slots_[cursor_]->id;
}

}  // namespace ferrule::proto
