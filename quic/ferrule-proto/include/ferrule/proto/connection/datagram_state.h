// Unreliable DATAGRAM frames (RFC 9221): the queues between the application and packets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "ferrule/proto/bytes.h"

namespace ferrule::proto {

struct DatagramState {
  // Received payloads not yet read, and their total size (bounded by the configured
  // datagram receive buffer).
  std::deque<Bytes> incoming;
  size_t recv_buffered = 0;
  // Payloads waiting to be sent, and their total size (bounded by the send buffer).
  std::deque<Bytes> outgoing;
  size_t outgoing_total = 0;
  // The application was told the send queue is full; a DatagramsUnblocked event is owed.
  bool send_blocked = false;

  // Writes the first queued datagram as a DATAGRAM frame when it fits below `max_size`;
  // false (and the datagram kept) when it does not or the queue is empty.
  bool write(std::vector<uint8_t>& buf, size_t max_size);
  // Drops queued outgoing datagrams not shorter than `limit` (after the path MTU fell);
  // true when any was dropped.
  bool drop_oversized(size_t limit);
};

}  // namespace ferrule::proto
