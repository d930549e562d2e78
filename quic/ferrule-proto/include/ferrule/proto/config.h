// The settings records of the QUIC transport: `TransportConfig` per connection,
// `ClientConfig` for opening client connections, `EndpointConfig` per endpoint.
//
// All three are plain values: build one, overwrite the fields you care about, then share
// it. A connection holds its TransportConfig as shared_ptr<const TransportConfig>; nothing
// changes a record once it is shared, so any thread may read it without a lock. Fields are
// stored as given: beyond what their types enforce nothing is validated here (an MTU below
// 1200 is not corrected).
#pragma once

#include "ferrule/proto/congestion/controller.h"
#include "ferrule/proto/connection_id.h"
#include "ferrule/proto/time.h"
#include "ferrule/proto/varint.h"
#include "vorn/result.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace ferrule::proto {

namespace crypto {
class ClientConfig;  // the TLS client adapter: starts one TLS session per connection
class HmacKey;       // HMAC-SHA256 key behind stateless-reset tokens
}  // namespace crypto
class ConnectionIdGenerator;
class TokenStore;

// The max_idle_timeout transport parameter: whole milliseconds as a varint.
class IdleTimeout {
 public:
  // The duration's whole milliseconds (rounded down). Fails for 2^62 ms or more, which no
  // varint holds; a negative duration fails as well.
  template <class Rep, class Period>
  static vorn::Result<IdleTimeout, VarIntBoundsExceeded> try_from(
      std::chrono::duration<Rep, Period> d) {
    // Compare before converting: a long duration would overflow the millisecond count.
    const long double ms = std::chrono::duration<long double, std::milli>(d).count();
    if (!(ms >= 0) || ms >= static_cast<long double>(VarInt::kMaxValue) + 1) {
      return vorn::err(VarIntBoundsExceeded{});
    }
    const auto whole = std::chrono::floor<std::chrono::milliseconds>(d).count();
    return IdleTimeout(VarInt::from_u64_bounded(static_cast<uint64_t>(whole)));
  }
  static constexpr IdleTimeout from_varint(VarInt ms) { return IdleTimeout(ms); }

  constexpr VarInt value() const { return ms_; }
  std::chrono::milliseconds millis() const {
    return std::chrono::milliseconds(static_cast<int64_t>(ms_.value()));
  }
  // As a timer duration; saturates where nanoseconds run out (about 292 years).
  Duration duration() const;

  friend constexpr bool operator==(IdleTimeout, IdleTimeout) = default;

 private:
  constexpr explicit IdleTimeout(VarInt ms) : ms_(ms) {}
  VarInt ms_;
};

// Path MTU discovery: a binary search between the current MTU and `probe_ceiling`.
struct MtuDiscoveryConfig {
  Duration probe_interval = std::chrono::seconds(600);  // after a search, wait before the next
  uint16_t probe_ceiling = 1452;                       // the largest MTU probed
  uint16_t min_probe_step = 20;                        // smaller changes are not probed
  Duration black_hole_cooldown = std::chrono::seconds(60);  // after a black hole, before probing
};

// What to ask of the peer in ACK_FREQUENCY frames, when asking at all.
struct AckFrequencyConfig {
  VarInt ack_eliciting_threshold = VarInt::from_u32(1);
  std::optional<Duration> max_ack_delay;  // absent: keep the peer's own max_ack_delay
  VarInt reordering_threshold = VarInt::from_u32(2);
};

struct TransportConfig {
  // Advertised as max_idle_timeout (absent is sent as 0: no timeout); the idle timer.
  std::optional<IdleTimeout> max_idle_timeout = IdleTimeout::from_varint(VarInt::from_u32(30'000));
  // Budget for received DATAGRAM payloads not yet read; absent disables receiving them.
  std::optional<size_t> datagram_receive_buffer = 1'250'000;
  // RTT assumed before the first sample (RFC 9002 kInitialRtt).
  Duration initial_rtt = std::chrono::milliseconds(333);
  // Absent disables probing for a larger MTU.
  std::optional<MtuDiscoveryConfig> mtu_discovery = MtuDiscoveryConfig{};
  // Send a PING when nothing was sent for this long.
  std::optional<Duration> keep_alive_interval;
  std::optional<AckFrequencyConfig> ack_frequency;
  // Builds one controller per path: Cubic with a 12,000-byte initial window by default.
  std::shared_ptr<const congestion::ControllerFactory> congestion_controller =
      default_congestion_controller();
  VarInt initial_max_streams_bidi = VarInt::from_u32(100);
  VarInt initial_max_streams_uni = VarInt::from_u32(100);
  VarInt stream_receive_window = VarInt::from_u32(1'250'000);
  VarInt connection_receive_window = VarInt::kMax;  // no connection-level limit
  // Most stream bytes written and not yet acknowledged, over all streams.
  uint64_t send_window = 10'000'000;
  // Most CRYPTO bytes buffered beyond the read position, per encryption level.
  size_t crypto_buffer_size = 16'384;
  size_t datagram_send_buffer = 1'048'576;
  uint32_t packet_reorder_threshold = 3;     // RFC 9002 kPacketThreshold
  float time_reorder_threshold = 1.125f;     // RFC 9002 kTimeThreshold
  uint32_t persistent_congestion_factor = 3;  // RFC 9002 kPersistentCongestionThreshold
  uint16_t start_mtu = 1200;
  uint16_t base_mtu = 1200;  // never below this, also after a black hole
  bool fair_stream_scheduling = true;
  bool pad_datagrams = false;
  // The spin bit is enabled on a connection when this is set and a 7-in-8 draw succeeds.
  bool allow_spin_bit = true;
  bool segmentation_offload = true;

  static std::shared_ptr<const congestion::ControllerFactory> default_congestion_controller();
};

// 20 bytes from the system generator: the destination ID of a first Initial packet.
ConnectionId random_initial_dst_cid();

struct ClientConfig {
  // All other fields at their defaults; callers usually replace `transport` afterwards.
  explicit ClientConfig(std::shared_ptr<crypto::ClientConfig> crypto);

  std::shared_ptr<const TransportConfig> transport = std::make_shared<const TransportConfig>();
  std::shared_ptr<crypto::ClientConfig> crypto;
  // Address-validation tokens from NEW_TOKEN frames. Empty until the endpoint layer's
  // default store (a cache for 256 server names, 2 tokens each) is installed here; a
  // connection without a store neither keeps nor sends tokens.
  std::shared_ptr<TokenStore> token_store;
  // The destination ID of the first Initial packet; called from any thread.
  std::function<ConnectionId()> initial_dst_cid_provider = random_initial_dst_cid;
  uint32_t version = 1;

  // Copies share transport, crypto, token store and ID provider with their source (tokens
  // stored through either copy are visible to both) and copy the version: the implicit copy.
};

struct EndpointConfig {
  EndpointConfig() = default;
  explicit EndpointConfig(std::shared_ptr<crypto::HmacKey> reset_token_key)
      : reset_token_key(std::move(reset_token_key)) {}

  // Derives stateless-reset tokens. Absent: the endpoint makes its own key from 64 bytes of
  // the secure random generator when it is created, new for every endpoint.
  std::shared_ptr<crypto::HmacKey> reset_token_key;
  // The largest UDP payload accepted; advertised as max_udp_payload_size.
  VarInt max_udp_payload = VarInt::from_u32(1472);
  // Called once per endpoint for the generator of all its connection IDs. Empty: the
  // endpoint's default, 8-byte hashed IDs with a fresh random key and no lifetime.
  std::function<std::unique_ptr<ConnectionIdGenerator>()> cid_generator_factory;
  // Version 1, then drafts 29 to 34.
  std::vector<uint32_t> accepted_versions = {0x00000001, 0xff00001d, 0xff00001e, 0xff00001f,
                                             0xff000020, 0xff000021, 0xff000022};
  bool grease_fixed_bit = true;
  Duration min_reset_interval = std::chrono::milliseconds(20);  // one stateless reset per interval
  // Seed of the endpoint's random generator; absent: seeded from the operating system.
  std::optional<std::array<uint8_t, 32>> rng_seed;
};

}  // namespace ferrule::proto
