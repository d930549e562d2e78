// Throughput of the send path: `Connection::poll_transmit` building batches of full 1-RTT
// datagrams of stream data (frame filling, packet building, protection, loss-recovery
// records), with and without the ACK processing that retires those records; and the
// processing of ACKs as a peer sends them to a bulk sender.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ferrule/proto/connection/connection.h"
#include "ferrule/proto/connection/pending_acks.h"
#include "ferrule/proto/connection/stream_frame.h"
#include "ferrule/proto/crypto/packet_protection.h"
#include "ferrule/proto/frame.h"

namespace ferrule::proto {
namespace {

using namespace std::chrono_literals;

// A window too large to pace or block, so that only the send path is measured.
class OpenController final : public congestion::Controller {
 public:
  void on_congestion_event(Instant, Instant, bool, bool, uint64_t) override {}
  void on_mtu_update(uint16_t) override {}
  uint64_t window() const override { return uint64_t{1} << 40; }
  congestion::CongestionMetrics metrics() const override { return {}; }
  std::unique_ptr<Controller> clone_box() const override { return std::make_unique<OpenController>(); }
  uint64_t initial_window() const override { return window(); }
};

class OpenFactory final : public congestion::ControllerFactory {
 public:
  std::unique_ptr<congestion::Controller> build(Instant, uint16_t) const override {
    return std::make_unique<OpenController>();
  }
};

// One stream that always has data: STREAM frames fill every packet.
class EndlessStream final : public StreamSource {
 public:
  EndlessStream() : data_(std::vector<uint8_t>(2048, 0x5a)) {}
  bool can_send_stream_data() const override { return true; }
  bool can_send_flow_control(StreamId) const override { return false; }
  bool data_blocked_pending() const override { return false; }
  void write_control_frames(std::vector<uint8_t>&, size_t, Retransmits&, ThinRetransmits&,
                            FrameStats&) override {}
  void write_stream_frames(std::vector<uint8_t>& buf, size_t max_size, bool, StreamMetaVec& parts,
                           FrameStats& stats) override {
    if (buf.size() + kStreamFrameMinRoom >= max_size) return;
    const StreamId id(0);
    const StreamFramePlan plan = plan_stream_frame(id, offset_, data_.size(), max_size - buf.size());
    write_stream_frame_header(buf, id, offset_, plan.len, plan.length_field, false);
    write_bytes(buf, data_.span().first(plan.len));
    parts.push_back(StreamMeta{id, Range{offset_, offset_ + plan.len}, false});
    offset_ += plan.len;
    ++stats.stream;
  }
  void on_stream_frame_acked(const StreamMeta&) override {}
  void on_reset_acked(StreamId) override {}
  void on_stream_frame_lost(const StreamMeta&) override {}

 private:
  Bytes data_;
  uint64_t offset_ = 0;
};

std::unique_ptr<Connection> make_connection(Instant now, uint16_t mtu) {
  auto config = std::make_shared<TransportConfig>();
  config->congestion_controller = std::make_shared<OpenFactory>();
  config->start_mtu = mtu;
  config->mtu_discovery.reset();
  const uint8_t cid[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ConnectionParams p;
  p.config = std::move(config);
  p.init_cid = ConnectionId(cid);
  p.loc_cid = ConnectionId(cid);
  p.rem_cid = ConnectionId(cid);
  p.remote = SocketAddr::v4({127, 0, 0, 1}, 4433);
  p.now = now;
  p.rng = std::make_unique<SeededRng>(1);
  p.streams = std::make_unique<EndlessStream>();
  auto conn = std::make_unique<Connection>(std::move(p));
  auto keys = crypto::initial_keys(crypto::Variant::kV1, ConnectionId(cid), Side::kClient);
  if (!keys) std::abort();
  conn->set_space_keys(SpaceId::kData, std::move(*keys));
  conn->set_state(State{State::Established{}});
  return conn;
}

frame::Ack ack_of(const ArrayRangeSet& ranges) {
  std::vector<uint8_t> buf;
  frame::Ack::encode(0, ranges, std::nullopt, buf);
  auto it = Iter::make(Bytes(std::move(buf)));
  return std::get<frame::Ack>(**it->next());
}

// Acknowledges everything outstanding in the Data space.
void ack_all(Connection& conn, Instant now) {
  // Exactly the packets sent: a range over a deliberately skipped number is refused.
  ArrayRangeSet ranges;
  for (const auto& [pn, packet] : conn.space(SpaceId::kData).sent_packets) ranges.insert_one(pn);
  if (ranges.empty()) return;
  auto r = conn.on_ack_received(now, SpaceId::kData, ack_of(ranges));
  if (!r) std::abort();
}

// One timed batch: as many calls as a peer's ACK would follow, after which (untimed unless
// `acks`) everything outstanding is acknowledged, which keeps the record of sent packets
// bounded. Pausing the benchmark's own timer for every batch would cost more than the ACK
// processing it leaves out, so the batch is timed by hand.
constexpr int kCallsPerAck = 32;

// state.range(0): the MTU; state.range(1): 1 to include ACK processing in the timing.
void BM_PollTransmit(benchmark::State& state) {
  const auto mtu = static_cast<uint16_t>(state.range(0));
  const bool with_acks = state.range(1) != 0;
  Instant now = Instant{} + 1000s;
  auto conn = make_connection(now, mtu);
  std::vector<uint8_t> buf;
  buf.reserve(10 * size_t{mtu});
  uint64_t datagrams = 0;
  uint64_t bytes = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCallsPerAck; ++i) {
      buf.clear();
      auto t = conn->poll_transmit(now, 10, buf);
      if (!t) {
        state.SkipWithError("nothing to send");
        return;
      }
      datagrams += t->num_datagrams();
      bytes += t->size;
      now += 10us;
    }
    auto stop = std::chrono::steady_clock::now();
    if (!with_acks) {
      state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
      ack_all(*conn, now);
      continue;
    }
    ack_all(*conn, now);
    stop = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
  }
  state.counters["packets/s"] = benchmark::Counter(static_cast<double>(datagrams), benchmark::Counter::kIsRate);
  state.counters["bytes/s"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kIsRate);
  state.SetLabel(std::to_string(kCallsPerAck) + " calls of up to 10 datagrams per iteration");
}
BENCHMARK(BM_PollTransmit)
    ->ArgNames({"mtu", "acks"})
    ->Args({1200, 0})
    ->Args({1452, 0})
    ->Args({1452, 1})
    ->UseManualTime();

// ACK processing as a peer paces it for a bulk sender: an ACK for every two datagrams. Besides
// the new pair it repeats older ranges, as a peer does until it learns that we have seen them
// (up to PendingAcks::kMaxAckRanges): with a datagram lost every `loss_every`, each ACK carries
// that many ranges. Only on_ack_received is timed. state.range(0): loss_every, 0 for none.
void BM_AckReceived(benchmark::State& state) {
  const auto loss_every = static_cast<uint64_t>(state.range(0));
  Instant now = Instant{} + 1000s;
  auto conn = make_connection(now, 1452);
  PacketSpace& sp = conn->space(SpaceId::kData);
  std::vector<uint8_t> buf;
  ArrayRangeSet received;
  uint64_t ranges = 0;
  for (auto _ : state) {
    const uint64_t first_new = sp.next_packet_number;
    buf.clear();
    if (!conn->poll_transmit(now, 2, buf)) {
      state.SkipWithError("nothing to send");
      return;
    }
    // The numbers actually sent: a range over a deliberately skipped number is refused.
    for (auto it = sp.sent_packets.lower_bound(first_new); it != sp.sent_packets.end(); ++it) {
      if (loss_every == 0 || it->first % loss_every != 0) received.insert_one(it->first);
    }
    while (received.size() > PendingAcks::kMaxAckRanges) received.pop_min();
    const frame::Ack ack = ack_of(received);
    ranges += received.size();
    now += 10us;
    const auto start = std::chrono::steady_clock::now();
    if (!conn->on_ack_received(now, SpaceId::kData, ack)) {
      state.SkipWithError("ACK refused");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["ACKs/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["ranges/ACK"] =
      benchmark::Counter(static_cast<double>(ranges) / static_cast<double>(std::max<int64_t>(state.iterations(), 1)));
}
BENCHMARK(BM_AckReceived)->ArgNames({"loss_every"})->Arg(0)->Arg(1000)->Arg(100)->UseManualTime();

}  // namespace
}  // namespace ferrule::proto

BENCHMARK_MAIN();
