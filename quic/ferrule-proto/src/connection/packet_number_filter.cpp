#include "ferrule/proto/connection/packet_number_filter.h"

#include "ferrule/proto/connection/spaces.h"
#include "vorn/oslog/log.h"

namespace ferrule::proto {

PacketNumberFilter::PacketNumberFilter(Rng& rng) : next_skipped_(rng.below(64)) {}

uint64_t PacketNumberFilter::peek(const PacketSpace& space) const {
  const uint64_t n = space.next_packet_number;
  return n == next_skipped_ ? n + 1 : n;
}

uint64_t PacketNumberFilter::allocate(Rng& rng, PacketSpace& space) {
  const uint64_t n = space.get_tx_number();
  if (n != next_skipped_) return n;
  VLOG_TRACE("ferrule_proto::connection", "skipping pn {}", n);
  prev_skipped_ = n;
  // The next skip lies in [2^e, 2^(e+1)), above this one, so gaps get rarer as we go.
  const uint64_t lo = exponent_ >= 64 ? UINT64_MAX : uint64_t{1} << exponent_;
  const uint64_t hi = exponent_ >= 63 ? UINT64_MAX : uint64_t{1} << (exponent_ + 1);
  next_skipped_ = lo + rng.below(hi > lo ? hi - lo : 1);
  exponent_ += 1;
  return space.get_tx_number();
}

}  // namespace ferrule::proto
