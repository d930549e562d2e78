// The protocol endpoint of one UDP socket, client side only: it creates connections,
// routes received datagrams to them (RFC 9000 §5.2), issues local connection IDs and
// their stateless-reset tokens, and answers packets for connections it no longer knows
// with stateless resets (RFC 9000 §10.3). No I/O: the async endpoint feeds it datagrams
// and sends what it returns.
//
// Routing, in order: the destination ID of one of our connections; with zero-length IDs,
// the sender's address; for a short-header packet, a trailing reset token that a peer at
// that address gave one of our connections (compared in constant time). Anything else is
// dropped, except a short-header packet to an ID we could have issued, which earns a
// stateless reset. A client endpoint accepts no connections.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "ferrule/proto/bytes.h"
#include "ferrule/proto/cid_generator.h"
#include "ferrule/proto/config.h"
#include "ferrule/proto/connect_error.h"
#include "ferrule/proto/connection/connection.h"
#include "ferrule/proto/connection/connection_event.h"
#include "ferrule/proto/connection/events.h"
#include "ferrule/proto/connection/transmit.h"
#include "ferrule/proto/ecn.h"
#include "ferrule/proto/random.h"
#include "ferrule/proto/socket_addr.h"
#include "ferrule/proto/time.h"
#include "vorn/result.h"

namespace ferrule::proto {

struct ConnectionHandle {
  size_t index = 0;
  friend bool operator==(ConnectionHandle, ConnectionHandle) = default;
  friend auto operator<=>(ConnectionHandle, ConnectionHandle) = default;
};

// What a received datagram asks for: delivery to a connection, or a datagram to send
// back (a stateless reset, written into the caller's buffer).
struct DatagramEvent {
  struct ToConnection {
    ConnectionHandle handle;
    ConnectionEvent event;
  };
  std::variant<ToConnection, Transmit> value;
};

class Endpoint {
 public:
  // `allow_mtud`: the socket does not fragment, so connections may probe the path MTU.
  Endpoint(std::shared_ptr<const EndpointConfig> config, bool allow_mtud = true);

  // A new client connection; the caller drives it and reports its endpoint events back.
  vorn::Result<std::pair<ConnectionHandle, std::unique_ptr<Connection>>, ConnectError> connect(
      Instant now, const ClientConfig& config, const SocketAddr& remote, std::string_view server_name);

  // One received datagram. `buf` receives a stateless reset when one is returned.
  std::optional<DatagramEvent> handle(Instant now, const SocketAddr& remote,
                                      std::optional<IpAddr> local_ip, std::optional<EcnCodepoint> ecn,
                                      BytesMut data, std::vector<uint8_t>& buf);

  // An event a connection queued for us; some are answered with an event for it.
  std::optional<ConnectionEvent> handle_event(ConnectionHandle handle, EndpointEvent event);

  // `count` new local IDs for the connection, as the event that delivers them.
  ConnectionEvent send_new_identifiers(Instant now, ConnectionHandle handle, uint64_t count);

  // A stateless reset answering a datagram of `inciting_len` bytes to `dst_cid`, unless
  // one went out less than the minimum interval ago or the datagram is too short to
  // answer with a shorter one.
  std::optional<Transmit> stateless_reset(Instant now, size_t inciting_len, const SocketAddr& remote,
                                          std::optional<IpAddr> local_ip, const ConnectionId& dst_cid,
                                          std::vector<uint8_t>& buf);

  // New connections must be refused: most of a short ID space is in use.
  bool cids_exhausted() const;
  size_t open_connections() const { return open_; }
  const EndpointConfig& config() const { return *config_; }

 private:
  struct ConnectionMeta {
    uint64_t cids_issued = 0;
    std::map<uint64_t, ConnectionId> loc_cids;  // sequence -> ID
    SocketAddr remote;
    std::optional<std::pair<SocketAddr, ResetToken>> reset_token;
  };

  ConnectionId new_cid(ConnectionHandle handle);
  std::optional<ConnectionHandle> route_by_reset_token(const SocketAddr& remote,
                                                       std::span<const uint8_t> packet) const;
  void forget_reset_token(ConnectionHandle handle);
  void drain(ConnectionHandle handle);

  std::shared_ptr<const EndpointConfig> config_;
  bool allow_mtud_;
  std::unique_ptr<Rng> rng_;
  std::shared_ptr<crypto::HmacKey> reset_key_;
  std::unique_ptr<ConnectionIdGenerator> cid_generator_;
  std::optional<Instant> last_stateless_reset_;

  std::vector<std::optional<ConnectionMeta>> connections_;  // by handle; empty slots reused
  std::vector<size_t> free_;
  size_t open_ = 0;
  std::unordered_map<ConnectionId, ConnectionHandle> connection_ids_;
  std::map<SocketAddr, ConnectionHandle> connection_remotes_;  // zero-length local IDs
  std::map<SocketAddr, std::vector<std::pair<ResetToken, ConnectionHandle>>> reset_tokens_;
};

}  // namespace ferrule::proto
