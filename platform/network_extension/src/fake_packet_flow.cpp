/*
 * Queues delivered batches and hands them to read handlers one batch per handler, records or
 * refuses writes, and keeps counters, batch sizes and recycle counts for inspection. All of this
 * state is guarded by one mutex. pump releases that mutex while a handler runs, so the handler can
 * call back into the flow.
 */
#include "vorn/network_extension/fake_packet_flow.h"

namespace vorn::ne {

void FakePacketFlow::deliver(PacketBatch batch) {
  {
    std::lock_guard lock(mutex_);
    queued_.push_back(std::move(batch));
  }
  pump();
}

bool FakePacketFlow::read_pending() const {
  std::lock_guard lock(mutex_);
  return handler_ != nullptr;
}

std::vector<FakePacketFlow::Written> FakePacketFlow::written() const {
  std::lock_guard lock(mutex_);
  return written_;
}

void FakePacketFlow::fail_writes(bool fail) {
  std::lock_guard lock(mutex_);
  fail_writes_ = fail;
}

void FakePacketFlow::read_packets(ReadHandler handler) {
  {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }
  pump();
}

// Hands queued batches to pending reads. A handler that issues the next read from inside
// the delivery only stores it; the loop here delivers the next batch, so the stack does
// not grow with the number of batches.
void FakePacketFlow::pump() {
  std::unique_lock lock(mutex_);
  // A call made from inside a running handler returns here, and the outer loop then picks up the
  // handler that call stored.
  if (pumping_) return;
  pumping_ = true;
  while (handler_ && !queued_.empty()) {
    // Each registered handler gets exactly one batch and must call read_packets again to receive
    // the next.
    ReadHandler handler = std::move(handler_);
    handler_ = nullptr;
    PacketBatch batch = std::move(queued_.front());
    queued_.pop_front();
    counters_.packets_read += batch.packets.size();
    // Unlocked so the handler can call deliver or read_packets without deadlocking on the mutex.
    lock.unlock();
    handler(std::move(batch));
    lock.lock();
  }
  pumping_ = false;
}

bool FakePacketFlow::write_packet(std::span<const std::uint8_t> packet, int family) {
  std::lock_guard lock(mutex_);
  // A refused write leaves written_ unchanged and only counts as dropped.
  if (fail_writes_ || packet.empty() || (family != AF_INET && family != AF_INET6)) {
    ++counters_.writes_dropped;
    return false;
  }
  ++counters_.packets_written;
  written_.push_back(Written{Packet(packet.begin(), packet.end()), family});
  return true;
}

bool FakePacketFlow::write_packets(const std::vector<Packet>& packets, const std::vector<int>& families) {
  {
    std::lock_guard lock(mutex_);
    batches_written_.push_back(packets.size());
  }
  return PacketFlow::write_packets(packets, families);
}

std::vector<std::size_t> FakePacketFlow::batches_written() const {
  std::lock_guard lock(mutex_);
  return batches_written_;
}

PacketFlowCounters FakePacketFlow::counters() const {
  std::lock_guard lock(mutex_);
  return counters_;
}

std::size_t FakePacketFlow::recycled() const {
  std::lock_guard lock(mutex_);
  return recycled_;
}

void FakePacketFlow::recycle(std::vector<Packet> packets) {
  std::lock_guard lock(mutex_);
  recycled_ += packets.size();
}

}  // namespace vorn::ne
