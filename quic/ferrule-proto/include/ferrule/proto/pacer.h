// The send pacer of a path (RFC 9002 §7.7): a token bucket refilled at 1.25 x window per
// smoothed RTT, so that a window's worth of data is spread over the round trip instead of
// leaving in one burst. The bucket needs no timer of its own: `delay` answers when the
// next datagram may leave and transmit scheduling arms its Pacing timer with that.
#pragma once

#include "ferrule/proto/time.h"

#include <cstdint>
#include <optional>

namespace ferrule::proto {

// Bucket size: the window's share of 2 ms, kept within [10, 256] datagrams, but no more
// than its share of 10 ms (and at least one datagram).
uint64_t optimal_capacity(Duration smoothed_rtt, uint64_t window, uint16_t mtu);

class Pacer {
 public:
  // A full bucket for the given RTT and window.
  Pacer(Duration smoothed_rtt, uint64_t window, uint16_t mtu, Instant now);

  // When `bytes_to_send` may be sent: nothing for now, else the instant. Refills the
  // bucket for the time elapsed; resizes it when the window or MTU changed.
  std::optional<Instant> delay(Duration smoothed_rtt, uint64_t bytes_to_send, uint16_t mtu,
                               uint64_t window, Instant now);
  // A datagram of `size` bytes left.
  void on_transmit(uint64_t size) { tokens_ = tokens_ > size ? tokens_ - size : 0; }

  uint64_t capacity() const { return capacity_; }
  uint64_t tokens() const { return tokens_; }

 private:
  uint64_t capacity_;
  uint64_t last_window_;
  uint16_t last_mtu_;
  uint64_t tokens_;
  Instant prev_;
};

}  // namespace ferrule::proto
