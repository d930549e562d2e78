// What a connection tells the outside world. Application events are taken with
// `Connection::poll`, endpoint events with `Connection::poll_endpoint_event`; both are
// plain FIFO queues filled while the connection handles input, timers and transmits.
#pragma once

#include <cstdint>
#include <variant>

#include "ferrule/proto/connection_error.h"
#include "ferrule/proto/reset_token.h"
#include "ferrule/proto/socket_addr.h"
#include "ferrule/proto/stream_id.h"
#include "ferrule/proto/time.h"
#include "ferrule/proto/varint.h"

namespace ferrule::proto {

// Stream events for the application (queued by the streams state).
namespace stream_event {
struct Opened {  // the peer opened streams of this direction
  Dir dir = Dir::kBi;
};
struct Readable {
  StreamId id;
};
struct Writable {
  StreamId id;
};
struct Finished {  // all data and the FIN of a send stream were acknowledged
  StreamId id;
};
struct Stopped {  // the peer sent STOP_SENDING
  StreamId id;
  VarInt error_code;
};
struct Available {  // the peer raised the stream limit of this direction
  Dir dir = Dir::kBi;
};
}  // namespace stream_event

using StreamEvent = std::variant<stream_event::Opened, stream_event::Readable,
                                 stream_event::Writable, stream_event::Finished,
                                 stream_event::Stopped, stream_event::Available>;

namespace event {
struct HandshakeDataReady {};  // ALPN and server name are known
struct Connected {};
struct HandshakeConfirmed {};
struct ConnectionLost {
  ConnectionError reason;
};
struct Stream {
  StreamEvent event;
};
struct DatagramReceived {};
struct DatagramsUnblocked {};  // room in the outgoing datagram queue again
}  // namespace event

using Event = std::variant<event::HandshakeDataReady, event::Connected, event::HandshakeConfirmed,
                           event::ConnectionLost, event::Stream, event::DatagramReceived,
                           event::DatagramsUnblocked>;

// Events for the protocol endpoint that owns the connection.
namespace endpoint_event {
struct Drained {};  // the connection is gone; the endpoint forgets it
struct ResetToken {  // stateless resets from `remote` carry `token`
  SocketAddr remote;
  proto::ResetToken token;
};
struct NeedIdentifiers {  // issue `count` more local connection IDs
  Instant now;
  uint64_t count = 0;
};
struct RetireConnectionId {  // the peer retired local CID `sequence`
  Instant now;
  uint64_t sequence = 0;
  bool allow_more_cids = false;
};
}  // namespace endpoint_event

using EndpointEvent =
    std::variant<endpoint_event::Drained, endpoint_event::ResetToken,
                 endpoint_event::NeedIdentifiers, endpoint_event::RetireConnectionId>;

}  // namespace ferrule::proto
