/*
 * Checks the default values of TransportConfig and EndpointConfig, and that a congestion
 * controller config acts as a factory. Also checks how IdleTimeout converts durations, and that
 * copies of ClientConfig share their store and transport while each copy keeps its own version.
 * MemoryStore is a minimal map-backed TokenStore used to observe that sharing.
 */
#include "ferrule/proto/config.h"
#include "ferrule/proto/congestion/brutal.h"
#include "ferrule/proto/congestion/cubic.h"
#include "ferrule/proto/token_store.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace ferrule::proto {
namespace {

using namespace std::chrono_literals;

TEST(TransportConfig, DefaultsMatchTheTable) {
  TransportConfig c;
  ASSERT_TRUE(c.max_idle_timeout.has_value());
  // The idle timeout is held in milliseconds, so 30000 is thirty seconds.
  EXPECT_EQ(c.max_idle_timeout->value().value(), 30'000u);
  EXPECT_EQ(c.datagram_receive_buffer, 1'250'000u);
  EXPECT_EQ(c.initial_rtt, 333ms);
  ASSERT_TRUE(c.mtu_discovery.has_value());
  EXPECT_EQ(c.mtu_discovery->probe_interval, 600s);
  EXPECT_EQ(c.mtu_discovery->probe_ceiling, 1452);
  EXPECT_EQ(c.mtu_discovery->min_probe_step, 20);
  EXPECT_EQ(c.mtu_discovery->black_hole_cooldown, 60s);
  EXPECT_FALSE(c.keep_alive_interval.has_value());
  EXPECT_FALSE(c.ack_frequency.has_value());
  auto cubic = std::dynamic_pointer_cast<const congestion::CubicConfig>(c.congestion_controller);
  ASSERT_NE(cubic, nullptr);
  EXPECT_EQ(cubic->initial_window(), 12'000u);
  EXPECT_EQ(c.initial_max_streams_bidi.value(), 100u);
  EXPECT_EQ(c.initial_max_streams_uni.value(), 100u);
  EXPECT_EQ(c.stream_receive_window.value(), 1'250'000u);
  // 2^62 - 1 is the largest value a varint holds.
  EXPECT_EQ(c.connection_receive_window.value(), (uint64_t{1} << 62) - 1);
  EXPECT_EQ(c.send_window, 10'000'000u);
  EXPECT_EQ(c.crypto_buffer_size, 16'384u);
  EXPECT_EQ(c.datagram_send_buffer, 1'048'576u);
  EXPECT_EQ(c.packet_reorder_threshold, 3u);
  EXPECT_FLOAT_EQ(c.time_reorder_threshold, 1.125f);
  EXPECT_EQ(c.persistent_congestion_factor, 3u);
  EXPECT_EQ(c.start_mtu, 1200);
  EXPECT_EQ(c.base_mtu, 1200);
  EXPECT_TRUE(c.fair_stream_scheduling);
  EXPECT_FALSE(c.pad_datagrams);
  EXPECT_TRUE(c.allow_spin_bit);
  EXPECT_TRUE(c.segmentation_offload);
}

TEST(TransportConfig, AControllerFactoryBuildsOnePerPath) {
  auto rate = std::make_shared<congestion::RateCell>(1'000'000);
  TransportConfig c;
  c.congestion_controller = std::make_shared<congestion::BrutalConfig>(rate);
  auto a = c.congestion_controller->build(Instant{}, 1200);
  auto b = c.congestion_controller->build(Instant{}, 1200);
  // Two builds give two distinct objects, so each path gets its own controller.
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(a->initial_window(), 12'000u);
}

TEST(IdleTimeout, TakesWholeMillisecondsAndRejectsWhatNoVarIntHolds) {
  EXPECT_EQ(IdleTimeout::try_from(8s)->value().value(), 8'000u);
  // Sub-millisecond parts are truncated: 1,999,900,000 ns and 1.9999 s both become 1999 ms, not
  // 2000.
  EXPECT_EQ(IdleTimeout::try_from(1'999'900'000ns)->value().value(), 1'999u);
  EXPECT_EQ(IdleTimeout::try_from(std::chrono::duration<double>(1.9999))->value().value(), 1'999u);
  EXPECT_EQ(IdleTimeout::try_from(std::chrono::milliseconds((int64_t{1} << 62) - 1))->value(),
            VarInt::kMax);

  // 2^62 ms is one past the varint maximum. hours::max and negative durations are refused as well.
  auto too_large = IdleTimeout::try_from(std::chrono::milliseconds(int64_t{1} << 62));
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(too_large.error().message(), "value too large for varint encoding");
  EXPECT_FALSE(IdleTimeout::try_from(std::chrono::hours::max()).has_value());
  EXPECT_FALSE(IdleTimeout::try_from(-1ms).has_value());

  // Converting back, 30 s round-trips exactly, and the largest VarInt maps to Duration::max.
  EXPECT_EQ(IdleTimeout::try_from(30s)->duration(), 30s);
  EXPECT_EQ(IdleTimeout::from_varint(VarInt::kMax).duration(), Duration::max());
}

// take removes what it returns, so a second take for the same name gives nullopt.
class MemoryStore final : public TokenStore {
 public:
  void insert(std::string_view name, Bytes token) override { tokens_[std::string(name)] = token; }
  std::optional<Bytes> take(std::string_view name) override {
    auto it = tokens_.find(std::string(name));
    if (it == tokens_.end()) return std::nullopt;
    Bytes token = it->second;
    tokens_.erase(it);
    return token;
  }

 private:
  std::map<std::string, Bytes> tokens_;
};

TEST(ClientConfig, CopiesShareTheirStateButNotTheVersion) {
  ClientConfig source(nullptr);
  EXPECT_EQ(source.version, 1u);
  ASSERT_NE(source.transport, nullptr);
  source.token_store = std::make_shared<MemoryStore>();

  // The copy refers to the same token_store and transport objects as the source, while version is
  // a plain per-copy value.
  ClientConfig copy = source;
  copy.version = 0xff00001d;
  copy.token_store->insert("node.example", Bytes::copy_from(std::string_view("token")));
  // Inserting through the copy and taking through the source shows that both hold one store.
  auto token = source.token_store->take("node.example");
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(token->size(), 5u);
  EXPECT_EQ(copy.transport, source.transport);
  EXPECT_EQ(source.version, 1u);
}

TEST(ClientConfig, DefaultInitialDestinationIdsAreTwentyFreshBytes) {
  ClientConfig config(nullptr);
  // The default provider draws a fresh 20-byte ID on each call, so two calls must differ.
  ConnectionId a = config.initial_dst_cid_provider();
  ConnectionId b = config.initial_dst_cid_provider();
  EXPECT_EQ(a.size(), 20u);
  EXPECT_NE(a, b);
}

TEST(EndpointConfig, DefaultsMatchTheTable) {
  EndpointConfig c;
  const std::vector<uint32_t> versions{0x00000001, 0xff00001d, 0xff00001e, 0xff00001f,
                                       0xff000020, 0xff000021, 0xff000022};
  EXPECT_EQ(c.accepted_versions, versions);
  // 1472 is the value new_client copies into max_udp_payload_size.
  EXPECT_EQ(c.max_udp_payload.value(), 1472u);
  // This defaults to on, so new_client advertises grease_quic_bit unless it is turned off.
  EXPECT_TRUE(c.grease_fixed_bit);
  EXPECT_EQ(c.min_reset_interval, 20ms);
  EXPECT_FALSE(c.rng_seed.has_value());
}

}  // namespace
}  // namespace ferrule::proto
