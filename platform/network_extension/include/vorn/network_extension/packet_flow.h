// The tunnel's packet flow: IP packets from the system to the provider in batches, and from
// the provider to the system one at a time. A read is a one-shot request: the handler gets the
// next batch, and a provider that wants more issues the next read from the handler.
//
//   void pump() {
//     flow.read_packets([this](PacketBatch batch) { queue(std::move(batch)); pump(); });
//   }
//   flow.write_packet(packet, family_of(packet));
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

namespace vorn::ne {

using Packet = std::vector<std::uint8_t>;

struct PacketBatch {
  std::vector<Packet> packets;
  std::vector<int> families;  // AF_INET or AF_INET6, one per packet
};

// AF_INET6 when the packet's version nibble is 6, else AF_INET (also for an empty packet).
inline int family_of(std::span<const std::uint8_t> packet) {
  return !packet.empty() && (packet[0] >> 4) == 6 ? AF_INET6 : AF_INET;
}

struct PacketFlowCounters {
  std::uint64_t packets_read = 0;
  std::uint64_t packets_written = 0;
  std::uint64_t writes_dropped = 0;  // the system had no room, or the packet was refused
};

class PacketFlow {
 public:
  using ReadHandler = std::function<void(PacketBatch batch)>;

  virtual ~PacketFlow() = default;
  // Hands the next batch to `handler`, once, on a thread of the flow. One read is
  // outstanding at a time; a second call before the batch comes replaces the handler.
  virtual void read_packets(ReadHandler handler) = 0;
  // Passes one packet of `family` (AF_INET or AF_INET6) to the system without waiting.
  // False when it was dropped (no room, or not a family the flow carries).
  virtual bool write_packet(std::span<const std::uint8_t> packet, int family) = 0;
  // Each packet with its family, in order; false when any was dropped. A flow may hand the
  // batch to the system in fewer, larger writes.
  virtual bool write_packets(const std::vector<Packet>& packets, const std::vector<int>& families);
  // Gives back packets of a batch the reader is done with, so that the flow can reuse their
  // buffers for later reads; a reader that keeps them loses nothing but the reuse.
  virtual void recycle(std::vector<Packet> packets) { (void)packets; }
  virtual PacketFlowCounters counters() const = 0;
};

// Packets written one at a time and handed to a flow as one batch, so that the flow can merge
// a run of TCP segments. Each packet is copied into a buffer of an earlier run. One thread's.
class WriteRun {
 public:
  void add(std::span<const std::uint8_t> packet) {
    Packet copy;
    if (!spares_.empty()) {
      copy = std::move(spares_.back());
      spares_.pop_back();
    }
    copy.assign(packet.begin(), packet.end());
    families_.push_back(family_of(copy));
    packets_.push_back(std::move(copy));
  }
  std::size_t size() const { return packets_.size(); }
  // Hands the run to `flow` (which counts what it drops) and keeps the buffers for the next.
  void write_to(PacketFlow& flow) {
    if (packets_.empty()) return;
    (void)flow.write_packets(packets_, families_);
    for (Packet& p : packets_) spares_.push_back(std::move(p));
    packets_.clear();
    families_.clear();
  }

 private:
  std::vector<Packet> packets_;
  std::vector<int> families_;
  std::vector<Packet> spares_;
};

}  // namespace vorn::ne
