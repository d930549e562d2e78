// The receive half of one stream: its state, the credit granted for it and its
// reassembler. Released halves go to a pool and are reused for new peer streams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "ferrule/proto/connection/streams/assembler.h"
#include "ferrule/proto/connection/streams/stream_errors.h"
#include "ferrule/proto/frame.h"
#include "ferrule/proto/transport_error.h"
#include "ferrule/proto/varint.h"
#include "vorn/result.h"

namespace ferrule::proto {

class Recv {
 public:
  explicit Recv(uint64_t stream_receive_window) : sent_max_stream_data(stream_receive_window) {}

  // Takes a STREAM frame's data; returns the bytes beyond the previous end, which count
  // against connection-level flow control.
  vorn::Result<uint64_t, TransportError> ingest(const frame::Stream& frame, size_t payload_len,
                                                uint64_t data_received, uint64_t local_max_data);
  // RESET_STREAM with `final_size`; false when the stream was reset already.
  vorn::Result<bool, TransportError> reset(VarInt error_code, uint64_t final_size,
                                           uint64_t data_received, uint64_t local_max_data);
  // The bytes beyond the previous end that data ending at `offset` adds, checked against
  // the stream's and the connection's limits.
  vorn::Result<uint64_t, TransportError> credit_consumed_by(uint64_t offset, uint64_t data_received,
                                                            uint64_t local_max_data) const;
  // The application stops reading: returns the unread bytes to give back as connection
  // credit, and whether STOP_SENDING is still worth sending.
  vorn::Result<std::pair<uint64_t, bool>, ClosedStream> stop();

  // The limit to announce in MAX_STREAM_DATA, and whether announcing it is due.
  std::pair<uint64_t, bool> max_stream_data(uint64_t stream_receive_window) const;
  // MAX_STREAM_DATA still makes sense: the final size is unknown and we still read.
  bool can_send_flow_control() const { return final_offset_unknown() && !stopped; }
  bool is_receiving() const { return !reset_code.has_value(); }
  bool final_offset_unknown() const { return !final_size.has_value(); }
  // Back to a new stream's state, keeping the reassembler's storage.
  void reinit(uint64_t stream_receive_window);

  // Set once a FIN or RESET_STREAM told us the final size.
  std::optional<uint64_t> final_size;
  std::optional<VarInt> reset_code;  // the stream was reset by the peer
  uint64_t sent_max_stream_data;
  uint64_t end = 0;  // highest offset received
  bool stopped = false;
  Assembler assembler;
};

}  // namespace ferrule::proto
