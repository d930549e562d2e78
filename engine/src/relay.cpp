#include "brimlet/relay.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdio>
#include <optional>

#include "vorn/format.h"

namespace brimlet {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Ends the `&&` that runs both directions, so that the other direction is cancelled at once:
// an error (which waits in the relay's `failure`), or the end of the half-close timeout that
// the finished direction gave the other (`cut` set). Never leaves this file.
struct RelayEnd {};

// A direction's state lives here rather than in a race of its copy against a deadline: an
// idle relay then holds two plain copies and nothing else, which is most of what a thousand
// idle flows cost.
struct Direction {
  Direction(CopyBuffer b, ProxyStream& r, ProxyStream& w)
      : buffer(std::move(b)), reader(r), writer(w) {}

  CopyBuffer buffer;
  ProxyStream& reader;
  ProxyStream& writer;
  // Its reader ended; then its writer was shut down too.
  bool copied = false;
  bool done = false;
  // Set while it has finished and waits out the other direction's half-close timeout.
  asio::steady_timer* grace = nullptr;
  // Shared by both directions: the relay's first error, and whether a half-close timeout ran
  // out and cut the direction that was still copying.
  std::optional<IoError>* failure = nullptr;
  bool* cut = nullptr;
};

[[noreturn]] void fail(Direction& d, IoError error) {
  if (!*d.failure) *d.failure = std::move(error);
  throw RelayEnd{};
}

// Copies one direction until its reader ends, then shuts its writer down and gives the other
// direction at most `other_timeout` more before cutting it off.
asio::awaitable<void> run_direction(Direction& self, Direction& other,
                                    Clock::duration other_timeout) {
  IoResult<std::uint64_t> copied = co_await self.buffer.copy(self.reader, self.writer);
  if (!copied) fail(self, std::move(copied).error());
  self.copied = true;
  IoResult<void> shut = co_await self.writer.shutdown();
  if (!shut) fail(self, std::move(shut).error());
  self.done = true;
  if (other.done) {
    // The other direction finished first and may still wait for this one.
    if (other.grace) other.grace->cancel();
    co_return;
  }
  asio::steady_timer grace(co_await asio::this_coro::executor, other_timeout);
  self.grace = &grace;
  auto [ec] = co_await grace.async_wait(kTuple);
  self.grace = nullptr;
  // The timeout bounds the other direction's copy only: its shutdown, once begun, goes on.
  if (other.copied) co_return;
  rethrow_if_cancelled(ec);  // the relay's own cancellation
  *self.cut = true;
  throw RelayEnd{};
}

}  // namespace

IoResult<CopyBuffer> CopyBuffer::new_with_capacity(std::size_t size) {
  std::shared_ptr<BufferPool> pool = BufferPool::shared(size);
  IoResult<PooledBuffer> buffer = pool->take();
  if (!buffer) return vorn::err(std::move(buffer).error());
  return CopyBuffer(std::move(pool), std::move(*buffer));
}

asio::awaitable<IoResult<void>> CopyBuffer::flush_written(ProxyStream& writer) {
  if (!needs_flush_) co_return IoResult<void>();
  IoResult<void> flushed = co_await writer.flush();
  if (!flushed) co_return vorn::err(std::move(flushed).error());
  needs_flush_ = false;
  co_return IoResult<void>();
}

asio::awaitable<IoResult<std::size_t>> CopyBuffer::fill(ProxyStream& reader, ProxyStream& writer) {
  const bool can_wait = reader.can_wait_readable();
  if (can_wait && buffer_) {
    if (std::optional<IoResult<std::size_t>> n = reader.try_read(buffer_.bytes())) {
      co_return std::move(*n);
    }
    buffer_ = {};  // nothing in flight: wait without it
  }
  // The read may wait (for a reader that cannot tell, any read may): what was written goes
  // out first.
  IoResult<void> flushed = co_await flush_written(writer);
  if (!flushed) co_return vorn::err(std::move(flushed).error());
  if (can_wait) {
    IoResult<void> ready = co_await reader.wait_readable();
    if (!ready) co_return vorn::err(std::move(ready).error());
  }
  if (!buffer_) {
    IoResult<PooledBuffer> taken = pool_->take();
    if (!taken) co_return vorn::err(std::move(taken).error());
    buffer_ = std::move(*taken);
  }
  co_return co_await reader.read(buffer_.bytes());
}

asio::awaitable<IoResult<std::uint64_t>> CopyBuffer::copy(ProxyStream& reader,
                                                          ProxyStream& writer) {
  for (;;) {
    if (position_ == end_ && !read_done_) {
      IoResult<std::size_t> n = co_await fill(reader, writer);
      if (!n) co_return vorn::err(std::move(n).error());
      if (*n == 0) {
        read_done_ = true;
        buffer_ = {};
      } else {
        position_ = 0;
        end_ = *n;
      }
    }
    while (position_ < end_) {
      IoResult<std::size_t> n =
          co_await writer.write(Bytes(buffer_.bytes().data() + position_, end_ - position_));
      if (!n) co_return vorn::err(std::move(n).error());
      if (*n == 0) co_return vorn::err(IoError::other("write zero byte into writer"));
      position_ += *n;
      amount_ += *n;
      needs_flush_ = true;
    }
    if (read_done_) {
      IoResult<void> flushed = co_await writer.flush();
      if (!flushed) co_return vorn::err(std::move(flushed).error());
      needs_flush_ = false;
      co_return amount_;
    }
  }
}

asio::awaitable<IoResult<CopyTotals>> copy_buf_bidirectional_with_timeout(
    ProxyStream& inbound, ProxyStream& outbound, std::size_t buffer_size,
    Clock::duration uplink_timeout, Clock::duration downlink_timeout) {
  IoResult<CopyBuffer> up_buffer = CopyBuffer::new_with_capacity(buffer_size);
  if (!up_buffer) co_return vorn::err(std::move(up_buffer).error());
  IoResult<CopyBuffer> down_buffer = CopyBuffer::new_with_capacity(buffer_size);
  if (!down_buffer) co_return vorn::err(std::move(down_buffer).error());

  std::optional<IoError> failure;
  bool cut = false;
  Direction up(std::move(*up_buffer), inbound, outbound);
  Direction down(std::move(*down_buffer), outbound, inbound);
  up.failure = down.failure = &failure;
  up.cut = down.cut = &cut;
  try {
    using namespace asio::experimental::awaitable_operators;
    co_await (run_direction(up, down, downlink_timeout) &&
              run_direction(down, up, uplink_timeout));
  } catch (...) {
    // A direction's marker, or the other direction's cancellation beside it. With neither a
    // failure nor a cut recorded this is the relay's own cancellation, which must go on
    // unwinding.
    if (!failure && !cut) throw;
  }
  if (failure) co_return vorn::err(std::move(*failure));
  if (cut) {
    // The direction that ran out of time ends as if its reader had: its writer is shut down.
    Direction& late = up.copied ? down : up;
    IoResult<void> shut = co_await late.writer.shutdown();
    if (!shut) co_return vorn::err(std::move(shut).error());
  }
  co_return CopyTotals{up.buffer.amount(), down.buffer.amount()};
}

std::string format_bytes(std::uint64_t n) {
  constexpr double kKiB = 1024.0;
  constexpr double kMiB = kKiB * 1024.0;
  constexpr double kGiB = kMiB * 1024.0;
  auto fixed = [](double v, int decimals, const char* unit) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f%s", decimals, v, unit);
    return std::string(buf);
  };
  double v = static_cast<double>(n);
  if (n < (std::uint64_t{1} << 10)) return vorn::format("{}B", n);
  if (n < (std::uint64_t{1} << 20)) return fixed(v / kKiB, 1, "KB");
  if (n < (std::uint64_t{1} << 30)) return fixed(v / kMiB, 1, "MB");
  return fixed(v / kGiB, 2, "GB");
}

}  // namespace brimlet
