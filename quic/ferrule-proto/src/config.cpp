#include "ferrule/proto/config.h"

#include "ferrule/proto/congestion/cubic.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <cstdlib>
#include <limits>

namespace ferrule::proto {

Duration IdleTimeout::duration() const {
  constexpr uint64_t kMaxMillis =
      static_cast<uint64_t>(std::numeric_limits<Duration::rep>::max()) / 1'000'000;
  if (ms_.value() > kMaxMillis) return Duration::max();
  return std::chrono::milliseconds(static_cast<int64_t>(ms_.value()));
}

std::shared_ptr<const congestion::ControllerFactory>
TransportConfig::default_congestion_controller() {
  return std::make_shared<const congestion::CubicConfig>(12'000);
}

ConnectionId random_initial_dst_cid() {
  std::array<uint8_t, kMaxCidSize> bytes;
  // Without random bytes there is no unpredictable connection ID to offer; this only
  // fails when the library's generator itself is broken.
  if (gnutls_rnd(GNUTLS_RND_RANDOM, bytes.data(), bytes.size()) != 0) std::abort();
  return ConnectionId(bytes);
}

ClientConfig::ClientConfig(std::shared_ptr<crypto::ClientConfig> crypto)
    : crypto(std::move(crypto)) {}

}  // namespace ferrule::proto
