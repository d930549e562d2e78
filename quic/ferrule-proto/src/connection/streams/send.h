// The send half of one stream: its state, its peer-granted limit and its buffer.
#pragma once

#include <cstdint>
#include <optional>

#include "ferrule/proto/varint.h"
#include "send_buffer.h"

namespace ferrule::proto {

class Send {
 public:
  enum class State {
    kReady,     // accepting writes
    kDataSent,  // finish() was called; the FIN is queued or sent
    kResetSent,
  };

  explicit Send(uint64_t max_data) : max_data(max_data) {}

  // Data, a retransmission or the FIN waits to be sent.
  bool is_pending() const { return buffer.has_unsent_data() || fin_pending; }
  bool is_writable() const { return state == State::kReady; }
  bool is_reset() const { return state == State::kResetSent; }
  // Credit the peer still grants this stream.
  uint64_t budget() const { return max_data > buffer.offset() ? max_data - buffer.offset() : 0; }

  // Raises the stream's limit; true when the stream was blocked exactly at the old one (so
  // a waiting writer can go on).
  bool increase_max_data(uint64_t value) {
    if (value <= max_data || state != State::kReady) return false;
    const bool was_blocked = buffer.offset() == max_data;
    max_data = value;
    return was_blocked;
  }
  // The stream's data and FIN are all acknowledged.
  bool is_fully_delivered() const {
    return state == State::kDataSent && fin_acked && buffer.is_fully_acked();
  }

  uint64_t max_data;
  State state = State::kReady;
  bool fin_acked = false;  // kDataSent: the peer acknowledged the FIN
  SendBuffer buffer;
  int32_t priority = 0;
  bool fin_pending = false;
  bool connection_blocked = false;  // listed in StreamsState's connection_blocked
  std::optional<VarInt> stop_reason;
};

}  // namespace ferrule::proto
