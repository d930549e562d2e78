// Buffers of one fixed size that go back to their pool when released, so that memory is held
// only while bytes are in flight: the relay takes one when a stream has bytes to read and
// gives it back when a read finds nothing buffered, and idle flows hold none.
//
//   std::shared_ptr<BufferPool> pool = BufferPool::shared(64 * 1024);
//   IoResult<PooledBuffer> buffer = pool->take();     // "new buffer failed: {}" without memory
//   co_await stream.read(buffer->bytes());
//   buffer = {};                                       // back to the pool
//
// A pool keeps at most `max_idle` released buffers and frees the others, so a burst of
// transfers does not pin its peak memory; drop_idle() frees the kept ones too. Any thread may
// take and release.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "brimlet/io_error.h"

namespace brimlet {

class BufferPool;

// One buffer of its pool's size, owned until released (destroyed or assigned over). Its
// contents are unspecified when taken.
class PooledBuffer {
 public:
  PooledBuffer() = default;
  PooledBuffer(PooledBuffer&& other) noexcept = default;
  PooledBuffer& operator=(PooledBuffer&& other) noexcept;
  ~PooledBuffer();

  explicit operator bool() const { return data_ != nullptr; }
  std::span<std::uint8_t> bytes() const { return {data_.get(), size_}; }
  std::size_t size() const { return size_; }

 private:
  friend class BufferPool;
  PooledBuffer(std::shared_ptr<BufferPool> pool, std::unique_ptr<std::uint8_t[]> data,
               std::size_t size)
      : pool_(std::move(pool)), data_(std::move(data)), size_(size) {}
  void release();

  std::shared_ptr<BufferPool> pool_;
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
};

// One packet in a pooled buffer: the first `size` bytes are the packet.
struct PooledPacket {
  PooledBuffer buffer;
  std::size_t size = 0;

  std::span<const std::uint8_t> bytes() const { return buffer.bytes().first(size); }
};

class BufferPool : public std::enable_shared_from_this<BufferPool> {
 public:
  static constexpr std::size_t kDefaultMaxIdle = 32;

  static std::shared_ptr<BufferPool> create(std::size_t buffer_size,
                                            std::size_t max_idle = kDefaultMaxIdle);
  // The process's pool of buffers of `buffer_size` bytes (one per size, made on first use).
  static std::shared_ptr<BufferPool> shared(std::size_t buffer_size);
  // Frees the idle buffers of every shared pool: for when the flows that used them are gone,
  // so that a burst of transfers leaves none of its buffers behind.
  static void drop_shared_idle();

  // An idle buffer, or a new one; "new buffer failed: {}" when memory cannot be had.
  IoResult<PooledBuffer> take();

  std::size_t buffer_size() const { return buffer_size_; }
  // Released buffers kept for the next takes.
  std::size_t idle() const;
  // Frees the idle buffers; taking works on as before.
  void drop_idle();
  // Buffers taken and not yet released.
  std::size_t in_use() const;

 private:
  friend class PooledBuffer;
  BufferPool(std::size_t buffer_size, std::size_t max_idle)
      : buffer_size_(buffer_size), max_idle_(max_idle) {}
  void give_back(std::unique_ptr<std::uint8_t[]> data);

  const std::size_t buffer_size_;
  const std::size_t max_idle_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<std::uint8_t[]>> idle_;
  std::size_t in_use_ = 0;
};

}  // namespace brimlet
