// What the endpoint hands a connection: a received datagram routed to it (its first
// packet already partly decoded), or local connection IDs issued for it.
#pragma once

#include <optional>
#include <variant>
#include <vector>

#include "ferrule/proto/bytes.h"
#include "ferrule/proto/ecn.h"
#include "ferrule/proto/issued_cid.h"
#include "ferrule/proto/packet.h"
#include "ferrule/proto/socket_addr.h"
#include "ferrule/proto/time.h"

namespace ferrule::proto {

namespace connection_event {
struct Datagram {
  Instant now;
  SocketAddr remote;
  std::optional<EcnCodepoint> ecn;
  PartialDecode first_decode;
  std::optional<BytesMut> remaining;  // packets coalesced after the first
};
struct NewIdentifiers {
  std::vector<IssuedCid> ids;
  Instant now;
};
}  // namespace connection_event

using ConnectionEvent = std::variant<connection_event::Datagram, connection_event::NewIdentifiers>;

}  // namespace ferrule::proto
