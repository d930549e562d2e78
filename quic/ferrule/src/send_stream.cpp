/*
 * Writes application data on one QUIC send stream through the shared connection state, which every
 * call locks before touching the protocol stream. write, write_all and write_chunk all loop over
 * write_step, which tries the stream once. When flow control blocks it, write_step records this
 * stream's waker in blocked_writers and reports no progress, so the coroutine waits on its own
 * Notify until that waker is woken. finish ends the stream on request, and drop does the same on
 * destruction and move-assignment, after first removing any blocked waiter.
 */
#include "ferrule/send_stream.h"

#include "connection_state.h"
#include "ferrule/proto/connection/streams/stream_handles.h"
#include "vorn/async/notify.h"

namespace ferrule {

SendStream::SendStream(ConnectionRef conn, proto::StreamId id, bool is_0rtt)
    : conn_(std::move(conn)), id_(id), is_0rtt_(is_0rtt) {}

SendStream& SendStream::operator=(SendStream&& other) noexcept {
  if (this != &other) {
    drop();
    conn_ = std::move(other.conn_);
    id_ = other.id_;
    is_0rtt_ = other.is_0rtt_;
    wake_ = std::move(other.wake_);
  }
  return *this;
}

SendStream::~SendStream() { drop(); }

// The Notify is made only on the first write and then shared with every Waker built from it, so
// the waker stored in blocked_writers and the wait() below use the same object.
const std::shared_ptr<vorn::async::Notify>& SendStream::notifier() {
  if (!wake_) wake_ = std::make_shared<vorn::async::Notify>();
  return wake_;
}

// Returns a byte count on progress, an empty optional when blocked (after registering the waker),
// or an error. When chunk is given, data is ignored; write_chunk's loop ends only as the chunk
// empties, so it relies on write_chunks taking the accepted bytes out of the chunk.
vorn::Result<std::optional<size_t>, WriteError> SendStream::write_step(std::span<const uint8_t> data,
                                                                       proto::Bytes* chunk,
                                                                       const Waker& waker) {
  detail::ConnectionInner& s = *conn_;
  std::lock_guard lock(s.mu);
  // The 0-RTT check comes before the connection error, so a stream on rejected 0-RTT reports
  // ZeroRttRejected even when the connection is also lost.
  if (is_0rtt_ && !s.check_0rtt()) return vorn::err(WriteError::ZeroRttRejected{});
  if (s.error) return vorn::err(WriteError::ConnectionLost{*s.error});
  proto::SendStream stream = s.conn->send_stream(id_);
  vorn::Result<uint64_t, proto::WriteError> r = [&]() -> vorn::Result<uint64_t, proto::WriteError> {
    if (!chunk) return stream.write(data);
    auto w = stream.write_chunks(std::span<proto::Bytes>(chunk, 1));
    if (!w) return vorn::err(w.error());
    return w->bytes;
  }();
  if (r) {
    s.wake();
    return std::optional<size_t>(static_cast<size_t>(*r));
  }
  switch (r.error().kind) {
    case proto::WriteError::Kind::kBlocked:
      // insert_or_assign keeps one waiter per stream: blocking again replaces the earlier waker
      // instead of adding a second.
      s.blocked_writers.insert_or_assign(id_, waker);
      return std::optional<size_t>();
    case proto::WriteError::Kind::kStopped:
      return vorn::err(WriteError::Stopped{r.error().error_code});
    case proto::WriteError::Kind::kClosedStream:
      break;
  }
  return vorn::err(WriteError::ClosedStream{});
}

asio::awaitable<vorn::Result<size_t, WriteError>> SendStream::write(std::span<const uint8_t> data) {
  const Waker waker(notifier());
  for (;;) {
    auto r = write_step(data, nullptr, waker);
    if (!r) co_return vorn::err(std::move(r).error());
    // write returns after the first step that makes progress, so it may write less than asked; for
    // example, 10 bytes with 6 accepted returns 6.
    if (*r) co_return **r;
    co_await wake_->wait();
  }
}

asio::awaitable<vorn::Result<void, WriteError>> SendStream::write_all(std::span<const uint8_t> data) {
  // Empty input returns success without locking or checking the connection, even if it is closed.
  if (data.empty()) co_return vorn::Result<void, WriteError>();
  const Waker waker(notifier());
  while (!data.empty()) {
    auto r = write_step(data, nullptr, waker);
    if (!r) co_return vorn::err(std::move(r).error());
    if (*r) {
      // For example, 10 bytes with 6 accepted leaves the last 4, which the next step writes.
      data = data.subspan(**r);
    } else {
      co_await wake_->wait();
    }
  }
  co_return vorn::Result<void, WriteError>();
}

asio::awaitable<vorn::Result<void, WriteError>> SendStream::write_chunk(proto::Bytes chunk) {
  if (chunk.empty()) co_return vorn::Result<void, WriteError>();
  const Waker waker(notifier());
  while (!chunk.empty()) {
    auto r = write_step({}, &chunk, waker);
    if (!r) co_return vorn::err(std::move(r).error());
    // On progress the loop tries again at once with what is left of the chunk.
    if (!*r) co_await wake_->wait();
  }
  co_return vorn::Result<void, WriteError>();
}

vorn::Result<void, ClosedStream> SendStream::finish() {
  detail::ConnectionInner& s = *conn_;
  std::lock_guard lock(s.mu);
  auto r = s.conn->send_stream(id_).finish();
  if (r) {
    s.wake();
    return {};
  }
  // A stream the peer stopped has nothing left to say.
  if (r.error().kind == proto::FinishError::Kind::kStopped) return {};
  return vorn::err(ClosedStream{});
}

void SendStream::drop() {
  // A moved-from or already dropped stream has no connection, so a second drop (for example the
  // destructor after move-assignment) does nothing.
  if (!conn_) return;
  {
    detail::ConnectionInner& s = *conn_;
    std::lock_guard lock(s.mu);
    s.blocked_writers.erase(id_);
    // The waiter is removed in every case, but finishing is skipped when the connection has failed
    // or its 0-RTT was rejected.
    if (!s.error && (!is_0rtt_ || s.check_0rtt())) {
      proto::SendStream stream = s.conn->send_stream(id_);
      auto r = stream.finish();
      if (r) {
        s.wake();
      } else if (r.error().kind == proto::FinishError::Kind::kStopped) {
        (void)stream.reset(r.error().error_code);
        s.wake();
      }
    }
  }
  // conn_ is released outside the locked block, so s.mu is unlocked before this stream lets go of
  // the connection.
  conn_.reset();
}

}  // namespace ferrule
