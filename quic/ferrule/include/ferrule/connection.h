// One QUIC connection as the application sees it: `Connecting` while the handshake runs,
// then `Connection` (cheap to copy; every copy is the same connection) and its streams.
//
//   Result<Connecting, ConnectError> c = endpoint.connect(addr, "api.example");
//   auto conn = co_await vorn::async::timeout(10s, std::move(*c).wait());
//   auto [send, recv] = *co_await conn->open_bi();
//
// The connection's driver task keeps it going while any of these handles exists and also
// after the last one is gone, until the connection closes by itself (idle timeout, the
// peer's close): close connections explicitly when giving them up. The exception is a
// handshake that is given up: dropping a `Connecting` before the handshake ended closes the
// connection (application code 0), so an abandoned attempt does not keep its endpoint and
// socket alive.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>

#include "ferrule/proto/connection/stats.h"
#include "ferrule/proto/connection_error.h"
#include "ferrule/proto/crypto/session.h"
#include "ferrule/proto/socket_addr.h"
#include "ferrule/proto/time.h"
#include "ferrule/proto/varint.h"
#include "ferrule/connection_ref.h"
#include "ferrule/recv_stream.h"
#include "ferrule/send_stream.h"
#include "vorn/async/oneshot.h"
#include "vorn/result.h"

namespace ferrule {

using proto::ConnectionError;
using proto::VarInt;

// The counters of a connection with the path and flow-control figures of the moment.
struct ConnectionStats : proto::ConnectionStats {
  uint64_t in_flight = 0;  // bytes in flight on the path
  // Connection-level send credit: the peer's limit, stream bytes written against it, those
  // not yet acknowledged, and our bound for them (why a write may be stalled).
  uint64_t max_data = 0;
  uint64_t data_sent = 0;
  uint64_t unacked = 0;
  uint64_t send_window = 0;
};

class Connection {
 public:
  explicit Connection(ConnectionRef conn) : conn_(std::move(conn)) {}

  // A new bidirectional stream, waiting while the peer's stream limit allows none.
  asio::awaitable<vorn::Result<std::pair<SendStream, RecvStream>, ConnectionError>> open_bi() const;
  // A new unidirectional stream, waiting likewise.
  asio::awaitable<vorn::Result<SendStream, ConnectionError>> open_uni() const;
  // The next unidirectional stream the peer opened. Streams that arrived before the
  // connection ended are still handed out after it.
  asio::awaitable<vorn::Result<RecvStream, ConnectionError>> accept_uni() const;
  // Waits until the connection has ended and returns why (at once if it has).
  asio::awaitable<ConnectionError> closed() const;
  // Closes at once with an application close; every operation then fails with
  // `LocallyClosed`. Never fails.
  void close(VarInt error_code, std::span<const uint8_t> reason) const;

  // Why the connection ended, while it has not: nothing.
  std::optional<ConnectionError> close_reason() const;
  proto::Duration rtt() const;
  ConnectionStats stats() const;
  proto::SocketAddr remote_address() const;
  // Unique among the process's live connections; for log lines.
  uint64_t stable_id() const;
  // The negotiated ALPN protocol, once the handshake got that far.
  std::optional<proto::crypto::HandshakeData> handshake_data() const;

 private:
  ConnectionRef conn_;
};

class Connecting {
 public:
  Connecting(ConnectionRef conn, vorn::async::OneshotReceiver<bool> connected,
             vorn::async::OneshotReceiver<std::monostate> handshake_data);
  Connecting(Connecting&&) noexcept = default;
  Connecting& operator=(Connecting&&) noexcept;
  ~Connecting();

  // The connection once the handshake succeeded, or the error that ended it. Taking the
  // attempt into the operation means that cancelling the wait (a timeout) gives it up.
  asio::awaitable<vorn::Result<Connection, ConnectionError>> wait() &&;

 private:
  void abandon();
  static asio::awaitable<vorn::Result<Connection, ConnectionError>> wait_for(Connecting self);

  ConnectionRef conn_;
  vorn::async::OneshotReceiver<bool> connected_;
  vorn::async::OneshotReceiver<std::monostate> handshake_data_;
};

}  // namespace ferrule
