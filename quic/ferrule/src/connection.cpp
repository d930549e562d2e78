/*
 * The application's handles on a connection. ConnectionRef counts its own holders of the shared
 * state and closes the connection when the last one lets go. Connecting waits for the handshake's
 * outcome and closes a handshake nobody will collect. Each Connection operation locks the shared
 * state for one step; when it must wait, it registers on a notifier while still holding the lock,
 * waits outside it, then tries again.
 */
#include "ferrule/connection.h"

#include "connection_state.h"
#include "ferrule/proto/connection/streams/streams_state.h"
#include "vorn/oslog/log.h"

namespace ferrule {

namespace {
constexpr std::string_view kLog = "ferrule::connection";
}  // namespace

// ---- ConnectionRef -----------------------------------------------------------------------------

ConnectionRef::ConnectionRef(std::shared_ptr<detail::ConnectionInner> inner) : inner_(std::move(inner)) {
  // This count is separate from the shared_ptr's and counts only ConnectionRef handles; reset()
  // acts when it drops to zero.
  if (inner_) inner_->refs.fetch_add(1, std::memory_order_relaxed);
}

ConnectionRef::ConnectionRef(const ConnectionRef& other) : inner_(other.inner_) {
  if (inner_) inner_->refs.fetch_add(1, std::memory_order_relaxed);
}

ConnectionRef& ConnectionRef::operator=(const ConnectionRef& other) {
  // Builds a temporary copy, which raises the count, then moves it in; the move assignment's
  // reset() releases the old reference.
  if (this != &other) *this = ConnectionRef(other);
  return *this;
}

ConnectionRef& ConnectionRef::operator=(ConnectionRef&& other) noexcept {
  if (this != &other) {
    // The old reference is released first; the moved-from handle ends up with a null pointer, so
    // its own reset() does nothing.
    reset();
    inner_ = std::move(other.inner_);
  }
  return *this;
}

ConnectionRef::~ConnectionRef() { reset(); }

void ConnectionRef::reset() {
  // Moving the pointer out first leaves this handle empty, so a second reset() or the destructor
  // does not decrement again.
  std::shared_ptr<detail::ConnectionInner> inner = std::move(inner_);
  // fetch_sub returns the value before the decrement, so 1 means this was the last handle; acq_rel
  // makes the other handles' earlier writes visible to it.
  if (!inner || inner->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // The very last reference, the driver's included: nobody can close it any more.
  std::lock_guard lock(inner->mu);
  // Closes with code 0 and an empty reason, only when the protocol connection is not closed
  // already.
  if (!inner->conn->is_closed()) inner->close(VarInt::from_u32(0), {});
}

// ---- Connecting --------------------------------------------------------------------------------

Connecting::Connecting(ConnectionRef conn, vorn::async::OneshotReceiver<bool> connected,
                       vorn::async::OneshotReceiver<std::monostate> handshake_data)
    : conn_(std::move(conn)), connected_(std::move(connected)), handshake_data_(std::move(handshake_data)) {}

Connecting& Connecting::operator=(Connecting&& other) noexcept {
  if (this != &other) {
    // The handshake this object held is abandoned, and closed if still running, before another is
    // taken over.
    abandon();
    conn_ = std::move(other.conn_);
    connected_ = std::move(other.connected_);
    handshake_data_ = std::move(other.handshake_data_);
  }
  return *this;
}

Connecting::~Connecting() { abandon(); }

void Connecting::abandon() {
  // Empty once moved from, or once wait_for has taken the reference, so nothing is closed then.
  if (!conn_) return;
  {
    // Nobody will ever get this connection: a handshake still running would otherwise go
    // on until the idle timeout and keep the endpoint's driver and socket alive meanwhile.
    std::lock_guard lock(conn_->mu);
    if (!conn_->connected && !conn_->error) conn_->close(VarInt::from_u32(0), {});
  }
  // Drops this handle's reference; if it was the last one, ConnectionRef::reset closes the
  // connection as well.
  conn_.reset();
}

asio::awaitable<vorn::Result<Connection, ConnectionError>> Connecting::wait() && {
  // Moving *this into a by-value parameter puts the state in the coroutine frame, so the caller's
  // object need not outlive the wait.
  return wait_for(std::move(*this));
}

asio::awaitable<vorn::Result<Connection, ConnectionError>> Connecting::wait_for(Connecting self) {
  // A value, or the sender's end without one (the connection ended first): either way the
  // state says how the handshake went.
  (void)co_await self.connected_.recv();
  // Taken out of self, so self's destructor at the end of the coroutine finds conn_ empty and does
  // not close the connection.
  ConnectionRef conn = std::move(self.conn_);
  std::lock_guard lock(conn->mu);
  // Checked before the error: a connection that became connected and failed later still yields a
  // Connection.
  if (conn->connected) co_return Connection(conn);
  if (conn->error) co_return vorn::err(*conn->error);
  VLOG_ERROR(kLog, "connected signaled without connection success or error");
  co_return vorn::err(ConnectionError(proto::TransportError(proto::Code::kInternalError,
                                                            "handshake ended without an outcome")));
}

// ---- Connection --------------------------------------------------------------------------------

namespace {

asio::awaitable<vorn::Result<proto::StreamId, ConnectionError>> open_stream(ConnectionRef conn, proto::Dir dir) {
  // Each turn tries to open under the lock; when the peer's limit allows no stream, it registers
  // on the direction's stream_budget while still locked, so an Available event or terminate that
  // arrives before the wait is not missed, and then tries again.
  for (;;) {
    std::optional<vorn::async::Notify::Notified> budget;
    {
      std::lock_guard lock(conn->mu);
      if (conn->error) co_return vorn::err(*conn->error);
      // A closed connection whose error is not yet set opens nothing and waits; terminate notifies
      // stream_budget after it stores the error.
      if (!conn->conn->is_closed()) {
        if (auto id = conn->conn->open_stream(dir)) co_return *id;
      }
      budget.emplace(conn->stream_budget[static_cast<size_t>(dir)].notified());
    }
    co_await budget->wait();
  }
}

// Only a client's stream opened while the handshake runs counts as 0-RTT.
bool opened_in_0rtt(detail::ConnectionInner& s) {
  return s.conn->side() == proto::Side::kClient && s.conn->is_handshaking();
}

asio::awaitable<vorn::Result<std::pair<SendStream, RecvStream>, ConnectionError>> open_bi_with(ConnectionRef conn) {
  auto id = co_await open_stream(conn, proto::Dir::kBi);
  if (!id) co_return vorn::err(std::move(id).error());
  bool zero_rtt;
  {
    std::lock_guard lock(conn->mu);
    zero_rtt = opened_in_0rtt(*conn);
  }
  // Both halves get the same id and the same 0-RTT flag.
  co_return std::pair<SendStream, RecvStream>(SendStream(conn, *id, zero_rtt), RecvStream(conn, *id, zero_rtt));
}

asio::awaitable<vorn::Result<SendStream, ConnectionError>> open_uni_with(ConnectionRef conn) {
  auto id = co_await open_stream(conn, proto::Dir::kUni);
  if (!id) co_return vorn::err(std::move(id).error());
  bool zero_rtt;
  {
    std::lock_guard lock(conn->mu);
    zero_rtt = opened_in_0rtt(*conn);
  }
  co_return SendStream(conn, *id, zero_rtt);
}

asio::awaitable<vorn::Result<RecvStream, ConnectionError>> accept_uni_with(ConnectionRef conn) {
  for (;;) {
    std::optional<vorn::async::Notify::Notified> incoming;
    {
      std::lock_guard lock(conn->mu);
      // Streams that arrived before the end are handed out even after it.
      if (auto id = conn->conn->accept_stream(proto::Dir::kUni)) {
        // Unlike opened_in_0rtt, this holds on either side while the handshake runs.
        const bool zero_rtt = conn->conn->is_handshaking();
        conn->wake();  // accepting may release stream credit to the peer
        co_return RecvStream(conn, *id, zero_rtt);
      }
      if (conn->error) co_return vorn::err(*conn->error);
      // Notified by Opened events for this direction and by terminate.
      incoming.emplace(conn->stream_incoming[static_cast<size_t>(proto::Dir::kUni)].notified());
    }
    co_await incoming->wait();
  }
}

asio::awaitable<ConnectionError> closed_with(ConnectionRef conn) {
  std::optional<vorn::async::Notify::Notified> closed;
  {
    std::lock_guard lock(conn->mu);
    // Already ended: resolves at once without registering.
    if (conn->error) co_return *conn->error;
    closed.emplace(conn->closed.notified());
  }
  co_await closed->wait();
  std::lock_guard lock(conn->mu);
  // terminate stores the error before it notifies closed, so it is expected here; LocallyClosed is
  // only the fallback.
  if (conn->error) co_return *conn->error;
  VLOG_ERROR(kLog, "closed without an error");
  co_return ConnectionError(ConnectionError::LocallyClosed{});
}

}  // namespace

asio::awaitable<vorn::Result<std::pair<SendStream, RecvStream>, ConnectionError>> Connection::open_bi() const {
  // conn_ is copied into the by-value parameter, so the returned coroutine holds its own
  // reference.
  return open_bi_with(conn_);
}

asio::awaitable<vorn::Result<SendStream, ConnectionError>> Connection::open_uni() const {
  return open_uni_with(conn_);
}

asio::awaitable<vorn::Result<RecvStream, ConnectionError>> Connection::accept_uni() const {
  return accept_uni_with(conn_);
}

asio::awaitable<ConnectionError> Connection::closed() const { return closed_with(conn_); }

void Connection::close(VarInt error_code, std::span<const uint8_t> reason) const {
  // Copied before the lock is taken; the caller's span need not outlive the call.
  proto::Bytes copy = proto::Bytes::copy_from(reason);
  std::lock_guard lock(conn_->mu);
  conn_->close(error_code, std::move(copy));
}

std::optional<ConnectionError> Connection::close_reason() const {
  std::lock_guard lock(conn_->mu);
  // A copy; empty while the connection is still alive.
  return conn_->error;
}

proto::Duration Connection::rtt() const {
  std::lock_guard lock(conn_->mu);
  return conn_->conn->path().rtt.get();
}

ConnectionStats Connection::stats() const {
  std::lock_guard lock(conn_->mu);
  const proto::Connection& c = *conn_->conn;
  ConnectionStats s;
  // Fills the base part from the protocol statistics, then adds the path and stream flow-control
  // figures, all read under a single lock.
  static_cast<proto::ConnectionStats&>(s) = c.stats();
  s.in_flight = c.path().in_flight.bytes;
  const proto::StreamsState& streams = c.stream_state();
  s.max_data = streams.max_data();
  s.data_sent = streams.data_sent();
  s.unacked = streams.unacked();
  s.send_window = streams.send_window();
  return s;
}

proto::SocketAddr Connection::remote_address() const {
  std::lock_guard lock(conn_->mu);
  return conn_->conn->path().remote;
}

// Read without the lock: stable_id is fixed at creation.
uint64_t Connection::stable_id() const { return conn_->stable_id; }

std::optional<proto::crypto::HandshakeData> Connection::handshake_data() const {
  std::lock_guard lock(conn_->mu);
  return conn_->conn->handshake_data();
}

}  // namespace ferrule
