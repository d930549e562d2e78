#include "recv.h"

#include "vorn/oslog/log.h"

namespace ferrule::proto {

namespace {
constexpr std::string_view kLog = "ferrule_proto::streams";
constexpr uint64_t kMaxStreamOffset = uint64_t{1} << 62;
}  // namespace

vorn::Result<uint64_t, TransportError> Recv::ingest(const frame::Stream& frame, size_t payload_len,
                                                    uint64_t data_received, uint64_t local_max_data) {
  const uint64_t frame_end = frame.offset + frame.data.size();
  if (frame_end >= kMaxStreamOffset) {
    return vorn::err(TransportError::flow_control_error("maximum stream offset too large"));
  }
  if (final_size) {
    if (frame_end > *final_size || (frame.fin && frame_end != *final_size)) {
      return vorn::err(TransportError::final_size_error(""));
    }
  } else if (frame.fin && frame_end < end) {
    // A final size below bytes already received can never be satisfied; the stream would
    // wait for an end it has passed.
    return vorn::err(TransportError::final_size_error(""));
  }
  auto new_bytes = credit_consumed_by(frame_end, data_received, local_max_data);
  if (!new_bytes) return vorn::err(std::move(new_bytes).error());

  // A stopped stream only needs to know how much there was, not the data.
  if (frame.fin && !stopped) final_size = frame_end;
  end = std::max(end, frame_end);
  if (!stopped) assembler.insert(frame.offset, frame.data, payload_len);
  return *new_bytes;
}

vorn::Result<bool, TransportError> Recv::reset(VarInt error_code, uint64_t final, uint64_t data_received,
                                               uint64_t local_max_data) {
  if (final_size) {
    if (*final_size != final) return vorn::err(TransportError::final_size_error("inconsistent value"));
  } else if (final < end) {
    return vorn::err(TransportError::final_size_error("lower than high water mark"));
  }
  auto consumed = credit_consumed_by(final, data_received, local_max_data);
  if (!consumed) return vorn::err(std::move(consumed).error());
  if (reset_code) return false;
  final_size = final;
  reset_code = error_code;
  // Nothing buffered will ever be read; later reads report the reset at once.
  assembler.clear();
  return true;
}

vorn::Result<uint64_t, TransportError> Recv::credit_consumed_by(uint64_t offset, uint64_t data_received,
                                                                uint64_t local_max_data) const {
  const uint64_t new_bytes = offset > end ? offset - end : 0;
  if (offset > sent_max_stream_data || data_received + new_bytes > local_max_data) {
    VLOG_DEBUG(kLog, "flow control error: offset {} stream limit {} received {} new {} connection limit {}",
               offset, sent_max_stream_data, data_received, new_bytes, local_max_data);
    return vorn::err(TransportError::flow_control_error(""));
  }
  return new_bytes;
}

vorn::Result<std::pair<uint64_t, bool>, ClosedStream> Recv::stop() {
  if (stopped) return vorn::err(ClosedStream{});
  stopped = true;
  assembler.clear();
  const uint64_t unread = end - std::min(end, assembler.bytes_read());
  // With a FIN but data still missing the peer may still be retransmitting, so a
  // STOP_SENDING is useful until a reset says otherwise.
  return std::pair{unread, is_receiving()};
}

std::pair<uint64_t, bool> Recv::max_stream_data(uint64_t window) const {
  const uint64_t limit = assembler.bytes_read() + window;
  const bool due = can_send_flow_control() && limit >= sent_max_stream_data &&
                   limit - sent_max_stream_data >= window / 8;
  return {limit, due};
}

void Recv::reinit(uint64_t window) {
  final_size.reset();
  reset_code.reset();
  sent_max_stream_data = window;
  end = 0;
  stopped = false;
  assembler.reinit();
}

}  // namespace ferrule::proto
