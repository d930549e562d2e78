// The connection's stream operations for the application: they hand the streams state
// what it needs of the connection (whether it is closed, the Data space's pending frames).
#include "ferrule/proto/connection/connection.h"
#include "ferrule/proto/connection/streams/stream_handles.h"
#include "vorn/oslog/log.h"

namespace ferrule::proto {

namespace {
constexpr std::string_view kLog = "ferrule_proto::streams";
}  // namespace

std::optional<StreamId> Connection::open_stream(Dir dir) {
  if (state_.is_closed()) return std::nullopt;
  return stream_state_->open(dir);
}

std::optional<StreamId> Connection::accept_stream(Dir dir) { return stream_state_->accept(dir); }

SendStream Connection::send_stream(StreamId id) {
  if (id.initiator() != side_ && id.dir() == Dir::kUni) {
    // Operations on it fail with ClosedStream: there is no send half to find.
    VLOG_ERROR(kLog, "send stream handle requested for receive-only {}", id.to_string());
  }
  return SendStream(*stream_state_, id, space(SpaceId::kData).pending, state_.is_closed());
}

RecvStream Connection::recv_stream(StreamId id) {
  if (id.initiator() == side_ && id.dir() == Dir::kUni) {
    VLOG_ERROR(kLog, "receive stream handle requested for send-only {}", id.to_string());
  }
  return RecvStream(*stream_state_, id, space(SpaceId::kData).pending);
}

}  // namespace ferrule::proto
