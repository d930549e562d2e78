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

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "brimlet/io_error.h"

namespace brimlet {

class BufferPool;

// One buffer of its pool's size, owned until released (destroyed or assigned over). Its
// contents are unspecified when taken.
class PooledBuffer {
 public:
  PooledBuffer() = default;
  PooledBuffer(PooledBuffer&& other) noexcept
      : pool_(std::exchange(other.pool_, nullptr)),
        data_(std::move(other.data_)),
        size_(std::exchange(other.size_, 0)) {}
  PooledBuffer& operator=(PooledBuffer&& other) noexcept;
  ~PooledBuffer();

  explicit operator bool() const { return data_ != nullptr; }
  std::span<std::uint8_t> bytes() const { return {data_.get(), size_}; }
  std::size_t size() const { return size_; }

 private:
  friend class BufferPool;
  PooledBuffer(BufferPool* pool, std::unique_ptr<std::uint8_t[]> data, std::size_t size)
      : pool_(pool), data_(std::move(data)), size_(size) {}
  void release();

  BufferPool* pool_ = nullptr;  // kept alive by this buffer's share of the pool's count
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
};

// One packet in a pooled buffer: the first `size` bytes are the packet.
struct PooledPacket {
  PooledBuffer buffer;
  std::size_t size = 0;

  std::span<const std::uint8_t> bytes() const { return buffer.bytes().first(size); }
};

class BufferPool {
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
  // An idle buffer: its first bytes link it to the next.
  struct Idle {
    Idle* next;
  };

  BufferPool(std::size_t buffer_size, std::size_t max_idle)
      : buffer_size_(buffer_size), max_idle_(max_idle) {}
  ~BufferPool();
  void give_back(std::unique_ptr<std::uint8_t[]> data);
  // Drops one share of the pool: an owner's (all its shared_ptrs together) or a buffer's.
  void unref();
  static void free_all(Idle* list);

  const std::size_t buffer_size_;
  const std::size_t max_idle_;
  // What a thread that takes and one that releases both write, on a line of their own: a
  // release never locks, and costs the taker's core one cache line, not one for each count.
  // A released buffer goes onto `returned_`, which a take moves to `idle_` whole once that
  // runs dry.
  alignas(64) std::atomic<Idle*> returned_{nullptr};
  // Buffers on both lists, counted before they are put on one: never above max_idle_.
  std::atomic<std::size_t> idle_count_{0};
  // The owners' one share and one per buffer taken: the pool lives until its last buffer is
  // back, without a shared_ptr count of its own to keep per buffer.
  std::atomic<std::size_t> refs_{1};
  alignas(64) mutable std::mutex mutex_;  // takers, and idle_
  Idle* idle_ = nullptr;
};

}  // namespace brimlet
