// The relay between an inbound and an outbound stream: each direction copies through a
// buffer of its own while bytes are in flight (pooled, see CopyBuffer); when one direction
// has finished, the other may go on for at most its half-close timeout, then its writer is
// shut down as if it had finished.
//
//   auto totals = co_await copy_buf_bidirectional_with_timeout(*inbound, *outbound,
//                                                             64 * 1024, 10s, 10s);
//   if (totals) log(format_bytes(totals->up), format_bytes(totals->down));
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "brimlet/buffer_pool.h"
#include "brimlet/io_error.h"
#include "brimlet/proxy/mod.h"

namespace brimlet {

// One direction's buffer and progress. The buffer comes from the pool of its size and is held
// only while bytes are in flight: when a read finds nothing buffered, it goes back and the
// direction waits without one (for a reader that can wait so, see ProxyStream), so an idle
// relay holds no buffer.
class CopyBuffer {
 public:
  // A buffer of `size` bytes from the process's pool of that size; "new buffer failed: {}"
  // when memory cannot be had.
  static IoResult<CopyBuffer> new_with_capacity(std::size_t size);

  // Copies from `reader` to `writer` until the reader ends, then flushes the writer; gives
  // the amount written. Bytes written since the last flush are flushed before a read that
  // would wait (before every read, for a reader that cannot tell), so a writer that holds
  // bytes back never sits on them while the reader waits, and a burst is written without a
  // flush between its reads. Fails with the first read, write or flush error, "write zero
  // byte into writer", or "new buffer failed: {}" when a buffer cannot be had again after a
  // wait.
  //
  // Cancelling it keeps `amount()` at what was written so far.
  asio::awaitable<IoResult<std::uint64_t>> copy(ProxyStream& reader, ProxyStream& writer);

  std::uint64_t amount() const { return amount_; }
  bool read_done() const { return read_done_; }
  std::size_t capacity() const { return pool_->buffer_size(); }
  // Whether it holds a buffer now.
  bool holds_buffer() const { return static_cast<bool>(buffer_); }

 private:
  CopyBuffer(std::shared_ptr<BufferPool> pool, PooledBuffer buffer)
      : pool_(std::move(pool)), buffer_(std::move(buffer)) {}
  // One read into the buffer, taking one first, and giving it back to wait when the reader
  // has nothing now; what was written is flushed before a read that may wait.
  asio::awaitable<IoResult<std::size_t>> fill(ProxyStream& reader, ProxyStream& writer);
  asio::awaitable<IoResult<void>> flush_written(ProxyStream& writer);

  std::shared_ptr<BufferPool> pool_;
  PooledBuffer buffer_;
  std::size_t position_ = 0;  // start of the bytes not yet written
  std::size_t end_ = 0;       // end of the bytes read
  std::uint64_t amount_ = 0;  // written so far
  bool read_done_ = false;
  bool needs_flush_ = false;
};

struct CopyTotals {
  std::uint64_t up = 0;    // inbound -> outbound
  std::uint64_t down = 0;  // outbound -> inbound
};

// Copies both ways until both directions are done. When up finishes, the outbound's write
// side is shut down and down gets `downlink_timeout` more; when down finishes, the inbound's
// write side is shut down and up gets `uplink_timeout` more. The first read, write, flush or
// shutdown error ends the relay with that error.
asio::awaitable<IoResult<CopyTotals>> copy_buf_bidirectional_with_timeout(
    ProxyStream& inbound, ProxyStream& outbound, std::size_t buffer_size,
    std::chrono::steady_clock::duration uplink_timeout,
    std::chrono::steady_clock::duration downlink_timeout);

// "1023B", "1.5KB", "1.0MB", "3.00GB": binary multiples, no space before the unit.
std::string format_bytes(std::uint64_t n);

}  // namespace brimlet
