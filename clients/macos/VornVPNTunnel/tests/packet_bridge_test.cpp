#include "vorn/tunnel_provider/packet_bridge.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "vorn/network_extension/fake_packet_flow.h"

namespace vorn::tunnel_provider {
namespace {

using namespace std::chrono_literals;

ne::Packet packet(std::uint8_t first, std::size_t size) {
  ne::Packet p(size, 0xab);
  p[0] = first;
  return p;
}

ne::PacketBatch batch(std::vector<ne::Packet> packets) {
  ne::PacketBatch b;
  for (const auto& p : packets) b.families.push_back(ne::family_of(p));
  b.packets = std::move(packets);
  return b;
}

TEST(PacketBridge, ABatchIsReadOnePacketAtATimeInOrder) {
  ne::FakePacketFlow flow;
  PacketBridge bridge(16);
  bridge.start(flow);
  flow.deliver(batch({packet(0x45, 20), packet(0x45, 40), packet(0x60, 60)}));
  std::vector<std::uint8_t> buf(1500);
  EXPECT_EQ(packetFlowReadFn(&bridge, buf.data(), 1500), 20);
  EXPECT_EQ(packetFlowReadFn(&bridge, buf.data(), 1500), 40);
  EXPECT_EQ(packetFlowReadFn(&bridge, buf.data(), 1500), 60);
  EXPECT_EQ(buf[0], 0x60);
  EXPECT_TRUE(flow.read_pending());  // the pump asked for the next batch
  EXPECT_EQ(bridge.counters().delivered, 3u);
}

// The engine's reader, which reads again after a read that brought nothing.
std::int32_t read_until_a_packet(PacketBridge& bridge, std::vector<std::uint8_t>& buf) {
  std::int32_t n = 0;
  while ((n = bridge.read(buf.data(), static_cast<std::int32_t>(buf.size()))) == 0) {
  }
  return n;
}

// A read waits for a packet, but not for ever: with none it returns 0 after a while, so that
// an engine that has ended on its own is not held by its reader until traffic comes.
TEST(PacketBridge, AReadWaitsForAPacketAndAQuietOneReturnsNothing) {
  ne::FakePacketFlow flow;
  PacketBridge bridge(16);
  bridge.start(flow);
  std::vector<std::uint8_t> buf(1500);
  EXPECT_EQ(bridge.read(buf.data(), 1500), 0);
  auto read = std::async(std::launch::async, [&] { return read_until_a_packet(bridge, buf); });
  EXPECT_EQ(read.wait_for(50ms), std::future_status::timeout);
  flow.deliver(batch({packet(0x45, 28)}));
  EXPECT_EQ(read.get(), 28);
}

// Packets the engine has copied go back to the flow for its next reads: in batches, and all
// of them once the reads find nothing.
TEST(PacketBridge, ReadPacketsGoBackToTheFlow) {
  ne::FakePacketFlow flow;
  PacketBridge bridge(1024);
  bridge.start(flow);
  std::vector<ne::Packet> many(100, packet(0x45, 40));
  flow.deliver(batch(many));
  std::vector<std::uint8_t> buf(1500);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(bridge.read(buf.data(), 1500), 40);
  EXPECT_GT(flow.recycled(), 0u);
  EXPECT_LT(flow.recycled(), 100u);
  EXPECT_EQ(bridge.read(buf.data(), 1500), 0);
  EXPECT_EQ(flow.recycled(), 100u);
}

TEST(PacketBridge, ALongPacketIsCutToTheBuffer) {
  ne::FakePacketFlow flow;
  PacketBridge bridge(16);
  bridge.start(flow);
  ne::Packet p(1600);
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i);
  flow.deliver(batch({p, packet(0x45, 20)}));
  std::vector<std::uint8_t> buf(1500);
  EXPECT_EQ(bridge.read(buf.data(), 1500), 1500);
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), p.begin()));
  EXPECT_EQ(bridge.read(buf.data(), 1500), 20);  // the cut 100 bytes are gone
  EXPECT_EQ(bridge.counters().truncated, 1u);
}

TEST(PacketBridge, BadReadArgumentsFailWithoutTakingAPacket) {
  ne::FakePacketFlow flow;
  PacketBridge bridge(16);
  bridge.start(flow);
  flow.deliver(batch({packet(0x45, 20)}));
  std::vector<std::uint8_t> buf(1500);
  EXPECT_EQ(packetFlowReadFn(&bridge, nullptr, 1500), -1);
  EXPECT_EQ(packetFlowReadFn(&bridge, buf.data(), 0), -1);
  EXPECT_EQ(packetFlowReadFn(&bridge, buf.data(), -5), -1);
  EXPECT_EQ(packetFlowReadFn(nullptr, buf.data(), 1500), -1);
  EXPECT_EQ(packetFlowReadFn(&bridge, buf.data(), 1500), 20);
}

// What does not fit is dropped and counted, and never counts as waiting to be read: a read
// after the queued packets waits instead of finding an empty queue.
TEST(PacketBridge, TheQueueIsBoundedAndItsCountStaysExact) {
  ne::FakePacketFlow flow;
  PacketBridge bridge(2);
  bridge.start(flow);
  flow.deliver(batch({packet(0x45, 21), packet(0x45, 22), packet(0x45, 23), packet(0x45, 24)}));
  EXPECT_EQ(bridge.counters().queued, 2u);
  EXPECT_EQ(bridge.counters().dropped_full, 2u);
  std::vector<std::uint8_t> buf(1500);
  EXPECT_EQ(bridge.read(buf.data(), 1500), 21);
  EXPECT_EQ(bridge.read(buf.data(), 1500), 22);
  auto third = std::async(std::launch::async, [&] { return read_until_a_packet(bridge, buf); });
  EXPECT_EQ(third.wait_for(50ms), std::future_status::timeout);
  flow.deliver(batch({packet(0x45, 25)}));  // room again
  EXPECT_EQ(third.get(), 25);
}

// The reader takes the queue over in one go; what it has not read yet still counts against
// the bound, and the order holds across the two.
TEST(PacketBridge, PacketsTakenOverButNotYetReadCountAgainstTheBound) {
  ne::FakePacketFlow flow;
  PacketBridge bridge(3);
  bridge.start(flow);
  flow.deliver(batch({packet(0x45, 21), packet(0x45, 22), packet(0x45, 23)}));
  std::vector<std::uint8_t> buf(1500);
  EXPECT_EQ(bridge.read(buf.data(), 1500), 21);
  flow.deliver(batch({packet(0x45, 24), packet(0x45, 25)}));
  EXPECT_EQ(bridge.counters().queued, 4u);
  EXPECT_EQ(bridge.counters().dropped_full, 1u);
  for (std::int32_t expected : {22, 23, 24}) EXPECT_EQ(bridge.read(buf.data(), 1500), expected);
  EXPECT_EQ(bridge.counters().delivered, 4u);
}

TEST(PacketBridge, StopReleasesTheWaitingReadAndLaterReadsReturnAtOnce) {
  ne::FakePacketFlow flow;
  PacketBridge bridge(16);
  bridge.start(flow);
  std::vector<std::uint8_t> buf(1500);
  auto waiting = std::async(std::launch::async, [&] { return bridge.read(buf.data(), 1500); });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  bridge.stop();
  EXPECT_EQ(waiting.get(), 0);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(bridge.read(buf.data(), 1500), 0);
  // The pump takes nothing more and issues no further read.
  flow.deliver(batch({packet(0x45, 20)}));
  EXPECT_EQ(bridge.counters().queued, 0u);
  EXPECT_FALSE(flow.read_pending());
}

TEST(PacketBridge, WritesGoStraightToTheFlowWithTheFamilyOfTheFirstByte) {
  ne::FakePacketFlow flow;
  PacketBridge bridge(16);
  bridge.start(flow);
  struct Case {
    std::uint8_t first;
    int family;
  };
  for (const Case c : {Case{0x60, AF_INET6}, Case{0x45, AF_INET}, Case{0x00, AF_INET}, Case{0x6f, AF_INET6}}) {
    const ne::Packet p = packet(c.first, 40);
    EXPECT_EQ(packetFlowWriteFn(&bridge, p.data(), 40), 40);
    ASSERT_FALSE(flow.written().empty());
    EXPECT_EQ(flow.written().back().family, c.family) << int(c.first);
    EXPECT_EQ(flow.written().back().packet, p);
  }
  const ne::Packet p = packet(0x45, 40);
  EXPECT_EQ(packetFlowWriteFn(&bridge, p.data(), 0), -1);
  EXPECT_EQ(packetFlowWriteFn(&bridge, p.data(), -1), -1);
  EXPECT_EQ(packetFlowWriteFn(&bridge, nullptr, 40), -1);
  EXPECT_EQ(packetFlowWriteFn(nullptr, p.data(), 40), -1);
  EXPECT_EQ(flow.written().size(), 4u);
  // A full flow drops the packet and counts it; the engine hears of no failure.
  flow.fail_writes(true);
  EXPECT_EQ(packetFlowWriteFn(&bridge, p.data(), 40), 40);
  EXPECT_EQ(flow.counters().writes_dropped, 1u);
}

// Once the engine has ended a run of writes, the packets of each run reach the flow together,
// in order, when the run ends (a long run in parts); before that, each one at once, as an
// engine that never ends its runs needs.
TEST(PacketBridge, WritesOfARunReachTheFlowTogetherOnceTheEngineFlushes) {
  struct Case {
    std::string ops;  // w: write a packet, f: end the run
    std::vector<std::size_t> batches;
    std::size_t written;
  };
  const Case cases[] = {
      {"www", {}, 3},
      {"fwwwf", {3}, 3},
      {"wfwwf", {2}, 3},
      {"fwwfwf", {2, 1}, 3},
      {"fww", {}, 0},
      {"f" + std::string(70, 'w') + "f", {64, 6}, 70},
  };
  for (const Case& c : cases) {
    ne::FakePacketFlow flow;
    PacketBridge bridge(16);
    bridge.start(flow);
    std::size_t size = 20;
    for (char op : c.ops) {
      if (op == 'f') {
        packetFlowFlushFn(&bridge);
        continue;
      }
      const ne::Packet p = packet(size % 2 ? 0x60 : 0x45, size);
      EXPECT_EQ(packetFlowWriteFn(&bridge, p.data(), static_cast<std::int32_t>(size)), static_cast<std::int32_t>(size));
      ++size;
    }
    EXPECT_EQ(flow.batches_written(), c.batches) << c.ops;
    const auto written = flow.written();
    ASSERT_EQ(written.size(), c.written) << c.ops;
    for (std::size_t k = 0; k < written.size(); ++k) {
      EXPECT_EQ(written[k].packet, packet((20 + k) % 2 ? 0x60 : 0x45, 20 + k)) << c.ops;
      EXPECT_EQ(written[k].family, (20 + k) % 2 ? AF_INET6 : AF_INET) << c.ops;
    }
  }
  packetFlowFlushFn(nullptr);  // no bridge, nothing to do
}

}  // namespace
}  // namespace vorn::tunnel_provider
