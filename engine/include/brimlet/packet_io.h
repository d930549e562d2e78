// The packet bridge to the provider: its two C callbacks, and the reader that pulls packets
// through the read callback on a thread of the runtime's blocking pool (the callback blocks)
// into a bounded channel.
//
//   PacketIoStream io(ex, callbacks, mtu);
//   std::vector<IoResult<TunPacket>> batch;
//   co_await io.packets().recv_batch(batch, 64);   // packets, then the reader's error if any
//   io.write(bytes);                               // on the runtime thread
//   io.flush();                                    // after the last packet ready now
//
// The reader reads each packet straight into a buffer of the stream's pool, which goes back
// to the pool when the packet is dropped, so no packet costs an allocation. While the ready
// callback says more packets are at hand, it reads them too and queues them all at once:
// the channel's lock is taken, and a waiting receiver woken, once per batch. A read that may
// wait is made only with nothing held back.
//
// Destroying the stream closes the channel and sets the stop flag; the reader notices it
// before its next read (a read already waiting in the callback returns first).
#pragma once

#include <asio/any_io_executor.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "brimlet/buffer_pool.h"
#include "brimlet/io_error.h"
#include "vorn/async/channel.h"

namespace brimlet {

// (context, buffer, capacity) -> bytes of one packet written, 0 for none now, negative on failure.
using PacketReadFn = std::int32_t (*)(void* ctx, std::uint8_t* buf, std::int32_t capacity);
// (context, packet, length) -> negative on failure.
using PacketWriteFn = std::int32_t (*)(void* ctx, const std::uint8_t* packet, std::int32_t len);
// (write context): the packets written since the last call are all there are for now.
using PacketFlushFn = void (*)(void* ctx);
// (read context) -> packets a read would return now without waiting.
using PacketReadyFn = std::int32_t (*)(void* ctx);

struct PacketCallbacks {
  PacketReadFn read_fn = nullptr;
  void* read_ctx = nullptr;
  PacketWriteFn write_fn = nullptr;
  void* write_ctx = nullptr;
  // None: the stream calls the one registered through brimlet_set_write_flush_callback, if any.
  PacketFlushFn flush_fn = nullptr;
  // None: the one registered through brimlet_set_read_ready_callback, if any; without one
  // the reader hands each packet on by itself.
  PacketReadyFn ready_fn = nullptr;
};

// One IP packet read from the provider, in a buffer of the reader's pool.
using TunPacket = PooledPacket;

struct PacketIoSettings {
  // How long the reader rests after the read callback had no packet.
  std::chrono::nanoseconds idle_sleep = std::chrono::milliseconds(1);
};

class PacketIoStream {
 public:
  static constexpr std::size_t kChannelCapacity = 256;
  // Packets the reader holds back at most before it queues them.
  static constexpr std::size_t kMaxReadBatch = 64;

  // Starts the reader on the blocking pool of the runtime that owns `ex`.
  PacketIoStream(const asio::any_io_executor& ex, PacketCallbacks callbacks, std::size_t mtu,
                 PacketIoSettings settings = {});
  ~PacketIoStream();
  PacketIoStream(const PacketIoStream&) = delete;
  PacketIoStream& operator=(const PacketIoStream&) = delete;

  // Packets in the order read, then the reader's error ("read_fn returned {}") if it failed.
  vorn::async::Receiver<IoResult<TunPacket>>& packets() { return rx_; }

  // The pool the packets' buffers come from and go back to.
  const BufferPool& pool() const { return *pool_; }

  // Hands one packet to the write callback; "write_fn returned {}" when it reports failure.
  IoResult<void> write(std::span<const std::uint8_t> packet);
  // Tells the provider that the packets written so far are a batch it may pass on together.
  void flush();

  // The reader's buffer: max(MTU, 1500) bytes.
  static std::size_t read_buffer_size(std::size_t mtu);

 private:
  static PacketCallbacks with_registered_callbacks(PacketCallbacks callbacks);

  PacketCallbacks callbacks_;
  std::shared_ptr<BufferPool> pool_;
  vorn::async::Receiver<IoResult<TunPacket>> rx_;
  std::shared_ptr<std::atomic<bool>> stop_;
};

}  // namespace brimlet
