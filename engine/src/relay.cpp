#include "brimlet/relay.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <cstdio>
#include <optional>
#include <variant>

#include "vorn/async/notify.h"
#include "vorn/async/time.h"
#include "vorn/format.h"

namespace brimlet {

namespace {

using Clock = std::chrono::steady_clock;

// Ends the `&&` that runs both directions, so that the other direction is cancelled at once;
// the error itself waits in the relay's `failure`. Never leaves this file.
struct RelayFailure {};

struct Direction {
  Direction(CopyBuffer b, ProxyStream& r, ProxyStream& w)
      : buffer(std::move(b)), reader(r), writer(w) {}

  CopyBuffer buffer;
  ProxyStream& reader;
  ProxyStream& writer;
  // Set when the other direction has finished: the end of this direction's grace period.
  std::optional<Clock::time_point> deadline;
  vorn::async::Notify armed;
  // The relay's first error, shared by both directions.
  std::optional<IoError>* failure = nullptr;
};

[[noreturn]] void fail(Direction& d, IoError error) {
  if (!*d.failure) *d.failure = std::move(error);
  throw RelayFailure{};
}

asio::awaitable<void> wait_deadline(Direction& d) {
  for (;;) {
    auto notified = d.armed.notified();
    if (d.deadline) break;
    co_await notified.wait();
  }
  co_await vorn::async::sleep_until(*d.deadline);
}

asio::awaitable<IoResult<std::uint64_t>> copy_direction(Direction& d) {
  return d.buffer.copy(d.reader, d.writer);
}

// Copies one direction until its reader ends or its grace period runs out, then shuts its
// writer down and starts the other direction's grace period.
asio::awaitable<void> run_direction(Direction& self, Direction& other,
                                    Clock::duration other_timeout) {
  using namespace asio::experimental::awaitable_operators;
  auto finished = co_await (copy_direction(self) || wait_deadline(self));
  if (finished.index() == 0) {
    IoResult<std::uint64_t>& copied = std::get<0>(finished);
    if (!copied) fail(self, std::move(copied).error());
  }
  IoResult<void> shut = co_await self.writer.shutdown();
  if (!shut) fail(self, std::move(shut).error());
  other.deadline = Clock::now() + other_timeout;
  other.armed.notify_one();
}

}  // namespace

IoResult<CopyBuffer> CopyBuffer::new_with_capacity(std::size_t size) {
  std::shared_ptr<BufferPool> pool = BufferPool::shared(size);
  IoResult<PooledBuffer> buffer = pool->take();
  if (!buffer) return vorn::err(std::move(buffer).error());
  return CopyBuffer(std::move(pool), std::move(*buffer));
}

asio::awaitable<IoResult<std::size_t>> CopyBuffer::fill(ProxyStream& reader) {
  if (reader.can_wait_readable()) {
    if (buffer_) {
      if (std::optional<IoResult<std::size_t>> n = reader.try_read(buffer_.bytes())) {
        co_return std::move(*n);
      }
      buffer_ = {};  // nothing in flight: wait without it
    }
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
      // A read may wait for long: whatever was written goes out first.
      if (needs_flush_) {
        IoResult<void> flushed = co_await writer.flush();
        if (!flushed) co_return vorn::err(std::move(flushed).error());
        needs_flush_ = false;
      }
      IoResult<std::size_t> n = co_await fill(reader);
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
  Direction up(std::move(*up_buffer), inbound, outbound);
  Direction down(std::move(*down_buffer), outbound, inbound);
  up.failure = down.failure = &failure;
  try {
    using namespace asio::experimental::awaitable_operators;
    co_await (run_direction(up, down, downlink_timeout) &&
              run_direction(down, up, uplink_timeout));
  } catch (...) {
    // The failing direction's marker, or the other direction's cancellation beside it. With
    // no failure recorded this is the relay's own cancellation, which must go on unwinding.
    if (!failure) throw;
  }
  if (failure) co_return vorn::err(std::move(*failure));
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
