/*
 * Tests how the fake packet flow pairs delivered batches with pending reads, that a handler which
 * reads again from inside itself can drain a long backlog, and how writes are recorded, counted or
 * dropped by size, family and a forced failure.
 */
#include "vorn/network_extension/fake_packet_flow.h"

#include <gtest/gtest.h>

namespace vorn::ne {
namespace {

// The tag goes in the packet's second byte, so each test tells batches apart by b.packets[0][1].
PacketBatch batch_of(std::uint8_t tag) { return PacketBatch{{{0x45, tag}}, {AF_INET}}; }

TEST(FakePacketFlow, BatchesWaitForAReadAndReadsWaitForABatch) {
  FakePacketFlow flow;
  std::vector<std::uint8_t> seen;
  flow.deliver(batch_of(1));  // before any read: kept
  EXPECT_TRUE(seen.empty());
  flow.read_packets([&](PacketBatch b) { seen.push_back(b.packets[0][1]); });
  EXPECT_EQ(seen, std::vector<std::uint8_t>{1});
  EXPECT_FALSE(flow.read_pending());
  flow.read_packets([&](PacketBatch b) { seen.push_back(b.packets[0][1]); });
  EXPECT_TRUE(flow.read_pending());
  flow.deliver(batch_of(2));  // a read waits: delivered at once
  EXPECT_EQ(seen, (std::vector<std::uint8_t>{1, 2}));
  EXPECT_EQ(flow.counters().packets_read, 2u);
}

TEST(FakePacketFlow, APumpThatReadsAgainFromItsHandlerDoesNotGrowTheStack) {
  FakePacketFlow flow;
  // 100000 batches wait before the first read, so the pump's re-read from inside its own handler
  // runs once per batch.
  for (int i = 0; i < 100000; ++i) flow.deliver(batch_of(static_cast<std::uint8_t>(i)));
  int count = 0;
  std::function<void(PacketBatch)> pump = [&](PacketBatch) {
    ++count;
    flow.read_packets(pump);
  };
  flow.read_packets(pump);
  EXPECT_EQ(count, 100000);
  EXPECT_TRUE(flow.read_pending());
}

TEST(FakePacketFlow, RecordsWritesWithTheirFamilyAndDropsWhatIsRefused) {
  FakePacketFlow flow;
  const std::vector<std::uint8_t> v6{0x60, 0, 0}, v4{0x45, 0, 0}, zero{0x00};
  EXPECT_EQ(family_of(v6), AF_INET6);
  EXPECT_EQ(family_of(v4), AF_INET);
  EXPECT_EQ(family_of(zero), AF_INET);
  EXPECT_TRUE(flow.write_packet(v6, family_of(v6)));
  EXPECT_TRUE(flow.write_packets({v4, zero}, {AF_INET, AF_INET}));
  EXPECT_FALSE(flow.write_packet({}, AF_INET));
  EXPECT_FALSE(flow.write_packet(v4, 42));
  flow.fail_writes(true);
  EXPECT_FALSE(flow.write_packet(v4, AF_INET));
  auto written = flow.written();
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(written[0].packet, v6);
  EXPECT_EQ(written[0].family, AF_INET6);
  EXPECT_EQ(flow.counters().packets_written, 3u);
  // Three drops: the empty packet, family 42, and the write made while writes fail.
  EXPECT_EQ(flow.counters().writes_dropped, 3u);
}

}  // namespace
}  // namespace vorn::ne
