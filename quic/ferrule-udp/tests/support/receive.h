// Collecting datagrams from a wrapped socket, split by stride as the endpoint does.
#pragma once

#include <cstdint>
#include <vector>

#include "ferrule/udp/udp_socket_state.h"

namespace ferrule::udp::testing {

struct Datagram {
  std::vector<uint8_t> bytes;
  RecvInfo info;  // of the message it came in (len/stride of the whole message)
};

// Receives until `count` datagrams arrived or nothing comes for a few seconds.
std::vector<Datagram> receive_datagrams(UdpSocketState& state, size_t count,
                                        size_t buf_size = 65536);

}  // namespace ferrule::udp::testing
