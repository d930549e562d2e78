// An in-memory packet flow for tests: batches given to deliver() go to the pending read (at
// once, or when the next read is issued), and every write is recorded.
//
//   FakePacketFlow flow;
//   provider.start(flow);                       // issues its read
//   flow.deliver({{packet}, {AF_INET}});
//   EXPECT_EQ(flow.written().size(), 1u);
#pragma once

#include <deque>
#include <mutex>
#include <utility>

#include "vorn/network_extension/packet_flow.h"

namespace vorn::ne {

class FakePacketFlow final : public PacketFlow {
 public:
  struct Written {
    Packet packet;
    int family = 0;
  };

  // Queues a batch; it is handed to the pending read on this thread, or to the next read
  // on the thread that issues it.
  void deliver(PacketBatch batch);
  bool read_pending() const;
  std::vector<Written> written() const;
  // Makes later writes fail (as a full device would) or succeed again.
  void fail_writes(bool fail);
  // Packets handed back for reuse so far.
  std::size_t recycled() const;
  // The number of packets of each write_packets call, in order.
  std::vector<std::size_t> batches_written() const;

  void read_packets(ReadHandler handler) override;
  bool write_packet(std::span<const std::uint8_t> packet, int family) override;
  bool write_packets(const std::vector<Packet>& packets, const std::vector<int>& families) override;
  PacketFlowCounters counters() const override;
  void recycle(std::vector<Packet> packets) override;

 private:
  void pump();

  mutable std::mutex mutex_;
  std::deque<PacketBatch> queued_;
  ReadHandler handler_;
  bool pumping_ = false;
  bool fail_writes_ = false;
  std::vector<Written> written_;
  std::size_t recycled_ = 0;
  std::vector<std::size_t> batches_written_;
  PacketFlowCounters counters_;
};

}  // namespace vorn::ne
