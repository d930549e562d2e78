#include "tcp_relay.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "brimlet/buffer_pool.h"
#include "vorn/async/oneshot.h"
#include "vorn/async/time.h"

namespace brimlet::hysteria {

namespace {

using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// How a direction ended, told to the other one.
enum class Ended { kDone, kFailed };

// Application to node. A read that filled only a small part of the buffer is copied into a
// chunk of its own size and the buffer kept: the transport holds chunks until the node has
// acknowledged them, and a 64 KiB buffer behind every small write would multiply the memory
// that unacknowledged data takes. A large read hands its pooled buffer to the transport, which
// gives it back to the pool once the node has it. Where the stream can say when it is
// readable, a buffer is taken only once there is something to read, so an idle flow holds none.
asio::awaitable<IoResult<void>> relay_upload(ProxyStream& local, ferrule::SendStream& send,
                                             std::uint64_t& total) {
  const std::shared_ptr<BufferPool> pool = BufferPool::shared(kRelayChunk);
  const bool waits_without_buffer = local.can_wait_readable();
  PooledBuffer buf;
  for (;;) {
    if (waits_without_buffer) {
      IoResult<void> ready = co_await local.wait_readable();
      if (!ready) co_return vorn::err(std::move(ready).error());
    }
    if (!buf) {
      IoResult<PooledBuffer> taken = pool->take();
      if (!taken) co_return vorn::err(std::move(taken).error());
      buf = std::move(*taken);
    }
    const std::span<std::uint8_t> room = buf.bytes();
    IoResult<std::size_t> n = std::size_t{0};
    if (waits_without_buffer) {
      std::optional<IoResult<std::size_t>> now = local.try_read(room);
      if (!now) continue;
      n = std::move(*now);
    } else {
      n = co_await local.read(room);
    }
    if (!n) co_return vorn::err(std::move(n).error());
    if (*n == 0) co_return IoResult<void>();
    const std::span<const std::uint8_t> filled = room.first(*n);
    ferrule::proto::Bytes chunk;
    if (*n >= kRelayChunk / 4) {
      chunk = ferrule::proto::Bytes(std::make_shared<PooledBuffer>(std::move(buf)), filled);
    } else {
      chunk = ferrule::proto::Bytes::copy_from(filled);
    }
    auto w = co_await send.write_chunk(std::move(chunk));
    if (!w) co_return vorn::err(IoError::other(w.error().to_string()));
    total += *n;
  }
}

// Node to application. The chunks are as small as the node's packets; no flush after each
// one: the application's stream sends what a run of writes queued once the run ends (the
// userspace stack posts its send, a socket has nothing to flush), so segments go out full
// and the stack's output runs once per run, not per chunk. The end flushes what is left.
asio::awaitable<IoResult<void>> relay_download(ferrule::RecvStream& recv, ProxyStream& local,
                                               std::uint64_t& total) {
  for (;;) {
    auto chunk = co_await recv.read_chunk(kRelayChunk);
    if (!chunk) co_return vorn::err(IoError::other(chunk.error().to_string()));
    if (!*chunk) co_return co_await local.flush();
    std::span<const std::uint8_t> rest = (*chunk)->bytes.span();
    while (!rest.empty()) {
      IoResult<std::size_t> n = co_await local.write(rest);
      if (!n) co_return vorn::err(std::move(n).error());
      if (*n == 0) co_return vorn::err(IoError::other("write zero byte into writer"));
      rest = rest.subspan(*n);
    }
    total += (*chunk)->bytes.size();
  }
}

// Ends when the other direction ended and then `grace` passed, or at once when it failed.
asio::awaitable<void> cutoff(vorn::async::OneshotReceiver<Ended>& other,
                             Clock::duration grace) {
  auto ended = co_await other.recv();
  if (ended && *ended == Ended::kDone) co_await vorn::async::sleep(grace);
}

// One direction: copies until it ends by itself or is cut off, then closes its writer and
// tells the other side.
template <class Close>
asio::awaitable<IoResult<void>> direction(asio::awaitable<IoResult<void>> copy,
                                          vorn::async::OneshotReceiver<Ended> other,
                                          Clock::duration grace,
                                          vorn::async::OneshotSender<Ended> tell, Close close) {
  std::variant<IoResult<void>, std::monostate> r = co_await (std::move(copy) || cutoff(other, grace));
  IoResult<void> result;
  if (r.index() == 0) result = std::get<0>(std::move(r));
  if (result) result = co_await close();
  (void)tell.send(result ? Ended::kDone : Ended::kFailed);
  co_return result;
}

}  // namespace

asio::awaitable<IoResult<CopyTotals>> zero_copy_bidirectional_relay(
    ProxyStream& local, ferrule::SendStream& send, ferrule::RecvStream& recv,
    Clock::duration uplink_timeout, Clock::duration downlink_timeout) {
  CopyTotals totals;
  auto [up_tx, up_rx] = vorn::async::oneshot<Ended>();
  auto [down_tx, down_rx] = vorn::async::oneshot<Ended>();

  auto finish_quic = [&send]() -> asio::awaitable<IoResult<void>> {
    (void)send.finish();  // already finished or stopped by the node: nothing more to say
    co_return IoResult<void>();
  };
  auto shutdown_local = [&local]() -> asio::awaitable<IoResult<void>> { return local.shutdown(); };

  auto [up, down] = co_await (
      direction(relay_upload(local, send, totals.up), std::move(down_rx), uplink_timeout,
                std::move(up_tx), finish_quic) &&
      direction(relay_download(recv, local, totals.down), std::move(up_rx), downlink_timeout,
                std::move(down_tx), shutdown_local));
  if (!up) co_return vorn::err(std::move(up).error());
  if (!down) co_return vorn::err(std::move(down).error());
  co_return totals;
}

}  // namespace brimlet::hysteria
