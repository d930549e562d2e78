// Counters of one connection, as the async layer reports them.
#pragma once

#include <cstdint>

#include "ferrule/proto/frame.h"
#include "ferrule/proto/time.h"

namespace ferrule::proto {

struct UdpStats {
  uint64_t datagrams = 0;
  uint64_t bytes = 0;
  uint64_t ios = 0;  // send or receive calls
  friend bool operator==(const UdpStats&, const UdpStats&) = default;
};

struct PathStats {
  Duration rtt{};                 // filled in when read
  uint64_t cwnd = 0;              // filled in when read
  uint64_t congestion_events = 0;
  uint64_t lost_packets = 0;
  uint64_t lost_bytes = 0;
  uint64_t sent_packets = 0;
  uint64_t sent_plpmtud_probes = 0;
  uint64_t lost_plpmtud_probes = 0;
  uint64_t black_holes_detected = 0;
  uint16_t current_mtu = 0;       // filled in when read
};

struct ConnectionStats {
  UdpStats udp_tx;
  UdpStats udp_rx;
  FrameStats frame_tx;
  FrameStats frame_rx;
  PathStats path;
};

}  // namespace ferrule::proto
