/*
 * Reads one stream of a QUIC connection. read_step does the work under the connection's lock: it
 * pulls chunks from the protocol stream, remembers end or reset in the handle, and when nothing is
 * ready registers the stream's waker in blocked_readers so the connection can wake it. read_chunk,
 * read_exact and read_to_end loop on read_step, awaiting the handle's notifier whenever it reports
 * kBlocked. stop() and destruction stop the stream in the protocol state unless all data was
 * already read.
 */
#include "ferrule/recv_stream.h"

#include <algorithm>
#include <cstring>

#include "chunk_collector.h"
#include "connection_state.h"
#include "ferrule/proto/connection/streams/stream_handles.h"
#include "vorn/async/notify.h"

namespace ferrule {

RecvStream::RecvStream(ConnectionRef conn, proto::StreamId id, bool is_0rtt)
    : conn_(std::move(conn)), id_(id), is_0rtt_(is_0rtt) {}

RecvStream& RecvStream::operator=(RecvStream&& other) noexcept {
  if (this != &other) {
    // The current stream is dropped first, stopping it if unread, before this object takes over
    // the other's.
    drop();
    conn_ = std::move(other.conn_);
    id_ = other.id_;
    is_0rtt_ = other.is_0rtt_;
    all_data_read_ = other.all_data_read_;
    reset_ = other.reset_;
    // other's conn_ was moved out, so its destructor's drop does nothing.
    wake_ = std::move(other.wake_);
  }
  return *this;
}

RecvStream::~RecvStream() { drop(); }

const std::shared_ptr<vorn::async::Notify>& RecvStream::notifier() {
  // Created on first read; the waker registered with the connection notifies this same object.
  if (!wake_) wake_ = std::make_shared<vorn::async::Notify>();
  return wake_;
}

vorn::Result<RecvStream::Step, ReadError> RecvStream::read_step(size_t max_length, bool ordered,
                                                                std::optional<Chunk>* chunk,
                                                                std::span<uint8_t> fill, size_t* filled,
                                                                const Waker& waker) {
  // A reset stream stays reset: ending it cleanly now would pass truncated data off as whole.
  if (reset_) {
    // Marking it read keeps drop from stopping a stream already released.
    all_data_read_ = true;
    return vorn::err(ReadError::Reset{*reset_});
  }
  if (all_data_read_) return Step::kEnd;
  detail::ConnectionInner& s = *conn_;
  std::lock_guard lock(s.mu);
  if (is_0rtt_ && !s.check_0rtt()) return vorn::err(ReadError::ZeroRttRejected{});
  // Fails as IllegalOrderedRead for an ordered read after unordered ones, otherwise as a closed
  // stream.
  auto chunks = s.conn->recv_stream(id_).read(ordered);
  if (!chunks) {
    if (chunks.error().kind == proto::ReadableError::Kind::kIllegalOrderedRead) {
      return vorn::err(ReadError::IllegalOrderedRead{});
    }
    return vorn::err(ReadError::ClosedStream{});
  }

  bool got_data = false;
  bool ended = false;
  std::optional<VarInt> reset;
  bool blocked = false;
  // Each call gives a chunk, an empty optional at the stream's end (setting ended), or an error: a
  // reset records its code, anything else means no data yet.
  auto take = [&](size_t max) -> std::optional<Chunk> {
    auto next = chunks->next(max);
    if (next) {
      if (!*next) ended = true;
      return std::move(*next);
    }
    if (next.error().kind == proto::ReadError::Kind::kReset) {
      reset = next.error().error_code;
    } else {
      blocked = true;
    }
    return std::nullopt;
  };
  if (chunk) {
    if (auto c = take(max_length)) {
      *chunk = std::move(c);
      got_data = true;
    }
  } else {
    // E.g. for a 10-byte fill with chunks of 6 and 8 bytes, take(10) yields 6, then take(4) yields
    // 4, and filled reaches 10.
    while (*filled < fill.size()) {
      auto c = take(fill.size() - *filled);
      if (!c) break;
      std::memcpy(fill.data() + *filled, c->bytes.data(), c->bytes.size());
      *filled += c->bytes.size();
      got_data = true;
    }
  }
  // When finalize returns true, the connection is woken so its driver acts on what this read
  // changed.
  if (chunks->finalize()) s.wake();

  if (got_data) {
    // The stream is released once its end or reset was seen: later reads must not touch it.
    if (ended) all_data_read_ = true;
    // A reset seen after some data still returns the data; the next call fails from reset_.
    if (reset) reset_ = reset;
    return Step::kData;
  }
  if (ended) {
    all_data_read_ = true;
    return Step::kEnd;
  }
  if (reset) {
    all_data_read_ = true;
    reset_ = reset;
    return vorn::err(ReadError::Reset{*reset});
  }
  (void)blocked;
  // With the connection lost, no data will come, so the reader fails instead of waiting.
  if (s.error) return vorn::err(ReadError::ConnectionLost{*s.error});
  // One waker per stream; a newer read replaces the older registration.
  s.blocked_readers.insert_or_assign(id_, waker);
  return Step::kBlocked;
}

asio::awaitable<vorn::Result<std::optional<Chunk>, ReadError>> RecvStream::read_chunk(size_t max_length,
                                                                                     bool ordered) {
  const Waker waker(notifier());
  for (;;) {
    std::optional<Chunk> chunk;
    auto step = read_step(max_length, ordered, &chunk, {}, nullptr, waker);
    if (!step) co_return vorn::err(std::move(step).error());
    switch (*step) {
      case Step::kData: co_return std::move(chunk);
      case Step::kEnd: co_return std::optional<Chunk>();
      case Step::kBlocked: break;
    }
    co_await wake_->wait();
  }
}

asio::awaitable<vorn::Result<void, ReadExactError>> RecvStream::read_exact(std::span<uint8_t> buf) {
  const Waker waker(notifier());
  size_t filled = 0;
  while (filled < buf.size()) {
    auto step = read_step(0, true, nullptr, buf, &filled, waker);
    if (!step) co_return vorn::err(ReadExactError(std::move(step).error()));
    // FinishedEarly carries the bytes already written into buf.
    if (*step == Step::kEnd) co_return vorn::err(ReadExactError::FinishedEarly{filled});
    if (*step == Step::kBlocked) co_await wake_->wait();
  }
  co_return vorn::Result<void, ReadExactError>();
}

asio::awaitable<vorn::Result<std::vector<uint8_t>, ReadToEndError>> RecvStream::read_to_end(size_t size_limit) {
  detail::ChunkCollector collector(size_limit);
  for (;;) {
    // Unordered chunks are accepted; the collector enforces size_limit and reports TooLong.
    auto chunk = co_await read_chunk(std::numeric_limits<size_t>::max(), false);
    if (!chunk) co_return vorn::err(ReadToEndError(std::move(chunk).error()));
    if (!*chunk) break;
    if (!collector.push(std::move(**chunk))) co_return vorn::err(ReadToEndError::TooLong{});
  }
  co_return std::move(collector).finish();
}

vorn::Result<void, ClosedStream> RecvStream::stop(VarInt error_code) {
  detail::ConnectionInner& s = *conn_;
  std::lock_guard lock(s.mu);
  // On a stream whose 0-RTT check fails, stop succeeds without touching the protocol state.
  if (is_0rtt_ && !s.check_0rtt()) return {};
  if (!s.conn->recv_stream(id_).stop(error_code)) return vorn::err(ClosedStream{});
  s.wake();
  all_data_read_ = true;
  return {};
}

void RecvStream::drop() {
  if (!conn_) return;
  if (!all_data_read_) {
    detail::ConnectionInner& s = *conn_;
    std::lock_guard lock(s.mu);
    // The waker is removed so the connection never notifies a destroyed handle's notifier.
    s.blocked_readers.erase(id_);
    // The stream is stopped with code 0 only while the connection has no error and any 0-RTT check
    // passes.
    if (!s.error && (!is_0rtt_ || s.check_0rtt())) {
      (void)s.conn->recv_stream(id_).stop(VarInt::from_u32(0));
      s.wake();
    }
  }
  conn_.reset();
}

}  // namespace ferrule
