// The connection's view of its streams on the send side: where packet filling takes
// stream control frames and STREAM frames from, and where loss recovery hands back what
// the peer acknowledged or lost. The streams state implements it; tests use stubs.
//
// Every call happens inside the connection (under its driver's lock); implementations
// need no locking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ferrule/proto/connection/retransmits.h"
#include "ferrule/proto/frame.h"
#include "ferrule/proto/stream_id.h"

namespace ferrule::proto {

class StreamSource {
 public:
  virtual ~StreamSource() = default;

  // Some stream has data, a retransmission or a FIN waiting.
  virtual bool can_send_stream_data() const = 0;
  // The receive stream `id` can still use MAX_STREAM_DATA credit (it exists, its final
  // size is unknown and it was not stopped).
  virtual bool can_send_flow_control(StreamId id) const = 0;
  // A DATA_BLOCKED frame is waiting.
  virtual bool data_blocked_pending() const = 0;

  // Writes RESET_STREAM, STOP_SENDING, MAX_DATA, MAX_STREAM_DATA, MAX_STREAMS and
  // DATA_BLOCKED frames that `pending` (and the streams themselves) ask for, in that
  // order, each only while its size bound fits: `buf.size() + bound < max_size`. Every
  // frame written is cleared from `pending`, recorded in `sent` (DATA_BLOCKED excepted)
  // and counted in `stats`.
  virtual void write_control_frames(std::vector<uint8_t>& buf, size_t max_size,
                                    Retransmits& pending, ThinRetransmits& sent,
                                    FrameStats& stats) = 0;

  // Writes STREAM frames while 25 bytes still fit (`buf.size() + 25 < max_size`), taking
  // streams from the pending queue (see stream_frame.h for the frame layout rules), and
  // appends one StreamMeta per frame to `parts`. `fair` re-queues a stream behind the
  // others of its priority after each frame; otherwise it is served again first.
  virtual void write_stream_frames(std::vector<uint8_t>& buf, size_t max_size, bool fair,
                                   StreamMetaVec& parts, FrameStats& stats) = 0;

  // The peer acknowledged the STREAM frame's range (and its FIN).
  virtual void on_stream_frame_acked(const StreamMeta& part) = 0;
  // The peer acknowledged a RESET_STREAM for `id`.
  virtual void on_reset_acked(StreamId id) = 0;
  // The packet carrying the STREAM frame was lost: requeue the range (and the FIN) for
  // retransmission; a stream that no longer exists is skipped.
  virtual void on_stream_frame_lost(const StreamMeta& part) = 0;
};

// A connection without streams (tests of the handshake and loss recovery).
class NoStreams final : public StreamSource {
 public:
  bool can_send_stream_data() const override { return false; }
  bool can_send_flow_control(StreamId) const override { return false; }
  bool data_blocked_pending() const override { return false; }
  void write_control_frames(std::vector<uint8_t>&, size_t, Retransmits&, ThinRetransmits&,
                            FrameStats&) override {}
  void write_stream_frames(std::vector<uint8_t>&, size_t, bool, StreamMetaVec&,
                           FrameStats&) override {}
  void on_stream_frame_acked(const StreamMeta&) override {}
  void on_reset_acked(StreamId) override {}
  void on_stream_frame_lost(const StreamMeta&) override {}
};

}  // namespace ferrule::proto
