#include "vorn/tunnel_provider/packet_bridge.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <span>

#include "vorn/format.h"
#include "vorn/tunnel_provider/provider_log.h"

namespace vorn::tunnel_provider {

PacketBridge::PacketBridge(std::size_t capacity) : capacity_(capacity) {}

void PacketBridge::start(ne::PacketFlow& flow) {
  flow_ = &flow;
  running_.store(true, std::memory_order_release);
  read_packets_from_flow();
}

void PacketBridge::stop() {
  {
    // Under the lock, so that a reader between its check and its wait cannot miss it.
    std::lock_guard lock(packet_lock_);
    running_.store(false, std::memory_order_release);
  }
  packet_ready_.notify_all();
}

void PacketBridge::read_packets_from_flow() {
  flow_->read_packets([this](ne::PacketBatch batch) { on_batch(std::move(batch)); });
}

void PacketBridge::on_batch(ne::PacketBatch batch) {
  if (!running()) return;
  std::size_t queued = 0;
  std::uint64_t dropped_before = 0, dropped_after = 0;
  {
    std::lock_guard lock(packet_lock_);
    dropped_before = counters_.dropped_full;
    // Packets the reader has taken over but not read yet still count against the bound.
    const std::size_t held = reader_held_.load(std::memory_order_acquire);
    for (ne::Packet& packet : batch.packets) {
      if (pending_packets_.size() + held >= capacity_) {
        ++counters_.dropped_full;
        continue;
      }
      pending_packets_.push_back(std::move(packet));
      ++queued;
    }
    counters_.queued += queued;
    dropped_after = counters_.dropped_full;
  }
  if (queued == 1) {
    packet_ready_.notify_one();
  } else if (queued > 1) {
    packet_ready_.notify_all();
  }
  if (dropped_after != dropped_before && std::bit_width(dropped_after) != std::bit_width(dropped_before)) {
    provider_log(vorn::format("pending packet queue full ({} packets): {} packets dropped so far", capacity_,
                              dropped_after),
                 oslog::Type::kError);
  }
  read_packets_from_flow();
}

std::int32_t PacketBridge::read(std::uint8_t* buffer, std::int32_t capacity) {
  if (buffer == nullptr || capacity < 1) return -1;
  if (!running()) return 0;
  if (reading_next_ == reading_.size()) {
    reading_.clear();  // packets moved out: nothing to free
    reading_next_ = 0;
    // The whole queue in one go: the pump and the reader meet on the lock once per batch
    // rather than once per packet.
    std::unique_lock lock(packet_lock_);
    if (!packet_ready_.wait_for(lock, kIdleWake, [this] { return !running() || !pending_packets_.empty(); }) ||
        !running() || pending_packets_.empty()) {
      lock.unlock();
      recycle_spent();
      return 0;
    }
    reading_.swap(pending_packets_);
    reader_held_.store(reading_.size(), std::memory_order_release);
  }
  ne::Packet packet = std::move(reading_[reading_next_++]);
  // Plain stores: this thread is the only one that changes them, and a locked add per packet
  // would cost more than the packet's other bookkeeping.
  reader_held_.store(reading_.size() - reading_next_, std::memory_order_release);
  delivered_.store(delivered_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  if (packet.size() > static_cast<std::size_t>(capacity)) truncated_.fetch_add(1, std::memory_order_relaxed);
  const std::size_t n = std::min(packet.size(), static_cast<std::size_t>(capacity));
  std::memcpy(buffer, packet.data(), n);
  spent_.push_back(std::move(packet));
  if (spent_.size() >= kRecycleBatch) recycle_spent();
  return static_cast<std::int32_t>(n);
}

void PacketBridge::recycle_spent() {
  if (spent_.empty() || flow_ == nullptr) return;
  flow_->recycle(std::move(spent_));
  spent_.clear();
}

std::int32_t PacketBridge::ready() const {
  if (!running()) return 0;
  return static_cast<std::int32_t>(std::min<std::size_t>(reading_.size() - reading_next_, INT32_MAX));
}

std::int32_t PacketBridge::write(const std::uint8_t* packet, std::int32_t length) {
  if (packet == nullptr || length < 1 || flow_ == nullptr) return -1;
  const std::span<const std::uint8_t> bytes(packet, static_cast<std::size_t>(length));
  // A packet the flow has no room for is dropped and counted by the flow, as the platform's
  // flow drops without telling the writer.
  if (!gathering_writes_) {
    (void)flow_->write_packet(bytes, ne::family_of(bytes));
    return length;
  }
  run_.add(bytes);
  if (run_.size() >= kMaxWriteRun) write_run();
  return length;
}

void PacketBridge::flush() {
  if (flow_ == nullptr) return;
  gathering_writes_ = true;
  write_run();
}

void PacketBridge::write_run() { run_.write_to(*flow_); }

PacketBridgeCounters PacketBridge::counters() const {
  PacketBridgeCounters c;
  {
    std::lock_guard lock(packet_lock_);
    c = counters_;
  }
  c.delivered = delivered_.load(std::memory_order_relaxed);
  c.truncated = truncated_.load(std::memory_order_relaxed);
  return c;
}

std::int32_t packetFlowReadFn(void* context, std::uint8_t* buffer, std::int32_t capacity) {
  if (context == nullptr) return -1;
  return static_cast<PacketBridge*>(context)->read(buffer, capacity);
}

std::int32_t packetFlowWriteFn(void* context, const std::uint8_t* packet, std::int32_t length) {
  if (context == nullptr) return -1;
  return static_cast<PacketBridge*>(context)->write(packet, length);
}

void packetFlowFlushFn(void* context) {
  if (context != nullptr) static_cast<PacketBridge*>(context)->flush();
}

std::int32_t packetFlowReadyFn(void* context) {
  if (context == nullptr) return 0;
  return static_cast<PacketBridge*>(context)->ready();
}

}  // namespace vorn::tunnel_provider
