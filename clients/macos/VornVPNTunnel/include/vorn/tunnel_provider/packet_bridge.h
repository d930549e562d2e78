// Moves IP packets between the tunnel's packet flow and the engine, which takes them through
// two plain C callbacks (the context pointer is the bridge):
//
//   * system to engine: a read pump takes batches from the packet flow into a bounded queue;
//     the engine's reader thread takes one packet per packetFlowReadFn call, waiting until
//     the queue has one (the queue's length is the count of packets it may take), and takes
//     over the whole queue whenever it has read all it took before;
//   * engine to system: packetFlowWriteFn hands each packet straight to the packet flow, until
//     the engine first ends a run of writes with packetFlowFlushFn; from then on the packets
//     of a run go to the flow together, when it ends, so that the flow can merge them.
//
//   PacketBridge bridge(4096);
//   bridge.start(flow);                 // first read; packets queue until the engine reads
//   brimlet_set_write_flush_callback(&packetFlowFlushFn);
//   brimlet_set_read_ready_callback(&packetFlowReadyFn);
//   brimlet_start(..., &packetFlowReadFn, &bridge, &packetFlowWriteFn, &bridge, ...);
//   bridge.stop();                      // the waiting read returns 0, and every later one
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "vorn/network_extension/packet_flow.h"

namespace vorn::tunnel_provider {

struct PacketBridgeCounters {
  std::uint64_t queued = 0;        // packets taken from the flow into the queue
  std::uint64_t dropped_full = 0;  // packets the full queue had no room for
  std::uint64_t delivered = 0;     // packets handed to the engine
  std::uint64_t truncated = 0;     // packets longer than the engine's buffer
};

class PacketBridge {
 public:
  // `capacity`: packets the queue holds at most while the engine does not take them.
  explicit PacketBridge(std::size_t capacity);
  PacketBridge(const PacketBridge&) = delete;
  PacketBridge& operator=(const PacketBridge&) = delete;

  // Marks the bridge running and issues the first read on `flow`, which must outlive the
  // engine's use of the bridge.
  void start(ne::PacketFlow& flow);
  // Ends the pump after its current batch and releases the engine's reader: the read that
  // waits returns 0 and so does every later one, without waiting.
  void stop();
  bool running() const { return running_.load(std::memory_order_acquire); }

  // The callbacks' bodies. read: one packet (at most `capacity` bytes of it; the rest is
  // lost), waiting for one; 0 once stopped, or when none came within `kIdleWake`; -1 for a
  // null buffer or a capacity below 1.
  // write: the packet goes to the flow (a full flow drops and counts it) at once, or with
  // its run once the engine flushes; the length, or -1 for a null buffer or a length below 1.
  // flush: the run of writes so far goes to the flow as one batch. Both on the engine's thread.
  std::int32_t read(std::uint8_t* buffer, std::int32_t capacity);
  std::int32_t write(const std::uint8_t* packet, std::int32_t length);
  void flush();
  // Packets the next reads return without waiting: those taken over from the queue. On the
  // engine's reader thread, like read.
  std::int32_t ready() const;

  PacketBridgeCounters counters() const;

  // How long a read waits before it returns 0. The engine's reader looks at its own stop flag
  // only between reads: a reader never woken would hold an engine that has ended on its own
  // until the next packet, and on a quiet machine the tunnel would stay up with nothing
  // behind it.
  static constexpr std::chrono::milliseconds kIdleWake{250};

 private:
  void read_packets_from_flow();
  void on_batch(ne::PacketBatch batch);
  void recycle_spent();
  void write_run();

  static constexpr std::size_t kRecycleBatch = 64;
  // A run longer than this goes to the flow in parts: more would only hold packets back.
  static constexpr std::size_t kMaxWriteRun = 64;

  const std::size_t capacity_;
  ne::PacketFlow* flow_ = nullptr;
  std::atomic<bool> running_{false};
  mutable std::mutex packet_lock_;
  // Signalled when packets were queued or the bridge stopped. A semaphore would do the same
  // count, but its wait spins through sched_yield calls first, which at the packet rate costs
  // the reader's core more than the futex sleep it then falls into anyway.
  std::condition_variable packet_ready_;
  // Vectors, swapped whole between the pump and the reader: their memory goes back and forth
  // and is never freed on the other thread, which would meet the pump on the allocator's lock.
  std::vector<ne::Packet> pending_packets_;
  PacketBridgeCounters counters_;  // queued and dropped_full, under packet_lock_
  // The engine's reader thread only: packets taken over from the queue, read one per call.
  std::vector<ne::Packet> reading_;
  std::size_t reading_next_ = 0;             // the next of reading_ to read
  std::atomic<std::size_t> reader_held_{0};  // those not read yet, for the pump's bound
  std::atomic<std::uint64_t> delivered_{0}, truncated_{0};  // changed by the reader only
  // Packets the engine has copied out, on their way back to the flow for its next reads
  // (the engine's reader thread only).
  std::vector<ne::Packet> spent_;
  // The engine's thread only: set by its first flush, which shows that it ends its runs (an
  // engine that never did would leave the last packets of a run held).
  bool gathering_writes_ = false;
  ne::WriteRun run_;
};

// The engine's packet callbacks; the context is a PacketBridge.
std::int32_t packetFlowReadFn(void* context, std::uint8_t* buffer, std::int32_t capacity);
std::int32_t packetFlowWriteFn(void* context, const std::uint8_t* packet, std::int32_t length);
void packetFlowFlushFn(void* context);
std::int32_t packetFlowReadyFn(void* context);

}  // namespace vorn::tunnel_provider
