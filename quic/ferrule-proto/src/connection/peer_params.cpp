// The peer's transport parameters: authenticating the connection IDs they carry and
// applying them.
#include <algorithm>

#include "ferrule/proto/connection/connection.h"
#include "ferrule/proto/connection/streams/streams_state.h"
#include "vorn/oslog/log.h"

namespace ferrule::proto {

namespace {
constexpr std::string_view kLog = "ferrule_proto::connection";
}

vorn::Result<void, TransportError> Connection::handle_peer_params(TransportParameters params) {
  // The peer's initial source CID must equal the source CID of its first packet. A client must
  // also see its original destination CID and the source CID of any Retry it accepted echoed back.
  // A server checks only the first condition.
  const bool authenticated =
      params.initial_src_cid && peer_first_src_cid_ && *params.initial_src_cid == *peer_first_src_cid_ &&
      (is_server(side_) || (params.original_dst_cid && *params.original_dst_cid == init_cid_ &&
                            params.retry_src_cid == retry_src_cid_));
  if (!authenticated) {
    return vorn::err(TransportError::transport_parameter_error("CID authentication failure"));
  }
  set_peer_params(std::move(params));
  return {};
}

void Connection::set_peer_params(TransportParameters params) {
  stream_state_->set_params(params);

  // Either side's 0 means "no timeout"; otherwise the shorter one holds.
  const uint64_t local_ms = config_->max_idle_timeout ? config_->max_idle_timeout->value().value() : 0;
  const uint64_t peer_ms = params.max_idle_timeout.value();
  // Example: local 30000 ms and peer 10000 ms give 10000. Local 0 and peer 10000 give 10000. Both
  // 0 give no idle timeout at all.
  const uint64_t ms = local_ms == 0 ? peer_ms : peer_ms == 0 ? local_ms : std::min(local_ms, peer_ms);
  // The timeout is cleared first, so a zero result leaves no timer from an earlier negotiation.
  idle_timeout_.reset();
  if (ms != 0) idle_timeout_ = IdleTimeout::from_varint(VarInt::from_u64_bounded(ms)).duration();
  VLOG_TRACE(kLog, "negotiated max idle timeout {} ms", ms);

  if (params.preferred_address) {
    // The preferred address CID takes sequence number 1, since the handshake CID holds sequence 0.
    auto r = rem_cids_.insert(1, params.preferred_address->connection_id,
                              params.preferred_address->stateless_reset_token, 0);
    if (!r) {
      VLOG_ERROR(kLog,
                 "internal invariant failure: preferred address CID is the first received, and hence "
                 "is guaranteed to be legal");
    }
  }

  // max_ack_delay arrives in milliseconds. It is capped at 2^14 (16384 ms) before the signed cast;
  // QUIC treats values that large as invalid anyway.
  ack_frequency_.peer_max_ack_delay =
      std::chrono::milliseconds(static_cast<int64_t>(std::min<uint64_t>(params.max_ack_delay.value(), 1u << 14)));
  if (params.stateless_reset_token) peer_reset_token_ = params.stateless_reset_token;
  // The UDP payload size is capped at 65535, the most a UDP datagram can carry, before MTU
  // discovery sees it.
  const uint64_t max_udp = std::min<uint64_t>(params.max_udp_payload_size.value(), 65535);
  path_.mtud.on_peer_max_udp_payload_size_received(max_udp);
  // The parameters are stored last, after every field above has been read from them.
  peer_params_ = std::move(params);
}

}  // namespace ferrule::proto
