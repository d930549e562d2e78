// Received stream and flow-control frames go to the streams state, which owns the rules
// and the errors; the connection only notes when MAX_DATA became due.
#include "ferrule/proto/connection/connection.h"
#include "ferrule/proto/connection/streams/streams_state.h"
#include "vorn/overloaded.h"

namespace ferrule::proto {

// Dispatches one received frame by its variant type to the matching StreamsState handler, and
// passes that handler's error straight back. Frame types not listed reach the final catch-all and
// succeed with no effect; `now` is not used.
vorn::Result<void, TransportError> Connection::on_stream_frame(Instant now, const Frame& frame, size_t payload_len) {
  (void)now;
  using R = vorn::Result<void, TransportError>;
  StreamsState& s = *stream_state_;
  // The STREAM and RESET_STREAM handlers return true when receiving has made a MAX_DATA update
  // due. This lambda turns that flag into max_data_due on the data space's pending set and keeps
  // only the error.
  auto credit = [&](vorn::Result<bool, TransportError> r) -> R {
    if (!r) return vorn::err(std::move(r.error()));
    if (*r) space(SpaceId::kData).pending.max_data_due = true;
    return {};
  };
  return std::visit(
      vorn::Overloaded{
          [&](const frame::Stream& f) -> R { return credit(s.received_stream(f, payload_len)); },
          [&](const frame::ResetStream& f) -> R { return credit(s.received_reset(f)); },
          [&](const frame::StopSending& f) -> R { return s.received_stop_sending(f.id, f.error_code); },
          [&](const frame::MaxData& f) -> R {
            // The MaxData and DataBlocked handlers return nothing, so these two cases cannot fail.
            s.received_max_data(f.value);
            return {};
          },
          [&](const frame::MaxStreamData& f) -> R { return s.received_max_stream_data(f.id, f.offset); },
          [&](const frame::MaxStreams& f) -> R { return s.received_max_streams(f.dir, f.count); },
          [&](const frame::DataBlocked& f) -> R {
            s.received_data_blocked(f.offset);
            return {};
          },
          [&](const frame::StreamDataBlocked& f) -> R { return s.received_stream_data_blocked(f.id, f.offset); },
          [&](const frame::StreamsBlocked& f) -> R { return s.received_streams_blocked(f.dir, f.limit); },
          [&](const auto&) -> R { return {}; },
      },
      static_cast<const FrameVariant&>(frame));
}

// Called after a packet's stream frames, it hands the data space's pending set to the streams
// state's queue_max_stream_id.
void Connection::after_stream_frames() { stream_state_->queue_max_stream_id(space(SpaceId::kData).pending); }

}  // namespace ferrule::proto
