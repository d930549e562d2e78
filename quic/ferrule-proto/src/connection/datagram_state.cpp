/*
 * Queues outgoing datagrams for packet filling. write and drop_oversized both lower outgoing_total
 * as entries leave the queue.
 */
#include "ferrule/proto/connection/datagram_state.h"

#include "ferrule/proto/frame.h"
#include "vorn/oslog/log.h"

namespace ferrule::proto {

bool DatagramState::write(std::vector<uint8_t>& buf, size_t max_size) {
  if (outgoing.empty()) return false;
  frame::Datagram d{outgoing.front()};
  // A datagram too large for the room left stays queued and blocks every one behind it.
  if (buf.size() + d.size() > max_size) return false;
  outgoing_total -= d.data.size();
  d.encode(buf);
  outgoing.pop_front();
  return true;
}

bool DatagramState::drop_oversized(size_t limit) {
  bool dropped = false;
  for (auto it = outgoing.begin(); it != outgoing.end();) {
    // A datagram exactly at the limit is dropped too.
    if (it->size() < limit) {
      ++it;
      continue;
    }
    VLOG_TRACE("ferrule_proto::connection", "dropping {} byte datagram violating {} byte limit",
               it->size(), limit);
    outgoing_total -= it->size();
    it = outgoing.erase(it);
    dropped = true;
  }
  return dropped;
}

}  // namespace ferrule::proto
