// Received stream frames: the checks that need no stream state, then the streams state.
#include "ferrule/proto/connection/connection.h"
#include "vorn/oslog/log.h"

namespace ferrule::proto {

namespace {
constexpr std::string_view kLog = "ferrule_proto::connection";
constexpr uint64_t kMaxStreamCount = uint64_t{1} << 60;

std::string_view dir_name(Dir d) { return d == Dir::kBi ? "bidirectional" : "unidirectional"; }
}  // namespace

vorn::Result<void, TransportError> Connection::on_stream_frame(Instant now, const Frame& frame) {
  (void)now;
  if (const auto* f = std::get_if<frame::MaxStreams>(&frame)) {
    if (f->count > kMaxStreamCount) {
      return vorn::err(TransportError::frame_encoding_error("unrepresentable stream limit"));
    }
  } else if (const auto* f = std::get_if<frame::StreamsBlocked>(&frame)) {
    if (f->limit > kMaxStreamCount) {
      return vorn::err(TransportError::frame_encoding_error("unrepresentable stream limit"));
    }
    VLOG_DEBUG(kLog, "peer claims to be blocked opening more than {} {} streams", f->limit, dir_name(f->dir));
    return {};
  } else if (std::holds_alternative<frame::DataBlocked>(frame)) {
    VLOG_DEBUG(kLog, "peer claims to be blocked at connection level");
    return {};
  } else if (const auto* f = std::get_if<frame::StreamDataBlocked>(&frame)) {
    if (f->id.initiator() == side_ && f->id.dir() == Dir::kUni) {
      VLOG_DEBUG(kLog, "got STREAM_DATA_BLOCKED on send-only {}", f->id);
      return vorn::err(TransportError::stream_state_error("STREAM_DATA_BLOCKED on send-only stream"));
    }
    VLOG_DEBUG(kLog, "peer claims to be blocked at stream level");
    return {};
  } else if (const auto* f = std::get_if<frame::MaxStreamData>(&frame)) {
    if (f->id.initiator() != side_ && f->id.dir() == Dir::kUni) {
      VLOG_DEBUG(kLog, "got MAX_STREAM_DATA on recv-only {}", f->id);
      return vorn::err(TransportError::stream_state_error("MAX_STREAM_DATA on recv-only stream"));
    }
  } else if (const auto* f = std::get_if<frame::StopSending>(&frame)) {
    if (f->id.initiator() != side_ && f->id.dir() == Dir::kUni) {
      VLOG_DEBUG(kLog, "got STOP_SENDING on recv-only {}", f->id);
      return vorn::err(TransportError::stream_state_error("STOP_SENDING on recv-only stream"));
    }
  }
  return {};
}

void Connection::after_stream_frames() {}

}  // namespace ferrule::proto
