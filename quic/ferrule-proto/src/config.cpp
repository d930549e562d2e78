/*
 * Out-of-line parts of the connection configuration: idle-timeout conversion, the default
 * congestion controller and random initial destination IDs.
 */
#include "ferrule/proto/config.h"

#include "ferrule/proto/congestion/cubic.h"

#include "ferrule/proto/random.h"

#include <limits>

namespace ferrule::proto {

Duration IdleTimeout::duration() const {
  constexpr uint64_t kMaxMillis =
      static_cast<uint64_t>(std::numeric_limits<Duration::rep>::max()) / 1'000'000;
  // A millisecond count that, at 10^6 ticks each, would overflow Duration::rep becomes
  // Duration::max.
  if (ms_.value() > kMaxMillis) return Duration::max();
  return std::chrono::milliseconds(static_cast<int64_t>(ms_.value()));
}

std::shared_ptr<const congestion::ControllerFactory>
TransportConfig::default_congestion_controller() {
  return std::make_shared<const congestion::CubicConfig>(12'000);
}

ConnectionId random_initial_dst_cid() {
  // The ID always takes the full kMaxCidSize bytes from the system generator.
  std::array<uint8_t, kMaxCidSize> bytes;
  SystemRng().fill(bytes);
  return ConnectionId(bytes);
}

ClientConfig::ClientConfig(std::shared_ptr<crypto::ClientConfig> crypto)
    : crypto(std::move(crypto)) {}

}  // namespace ferrule::proto
