// The two ways a socket moves datagrams, chosen once per socket. The names are the system's;
// on Linux `Fast` is the batched path (recvmmsg/sendmmsg with UDP GSO/GRO where the kernel
// has them, no control messages on send) and `Slow` the one-datagram path (recvmsg/sendmsg
// with ECN and source-address control messages on every send).
#pragma once

#include <cstdint>
#include <string>

namespace ferrule::udp {

enum class AppleDatapath : uint8_t { Fast = 0, Slow = 1 };

// "Fast" / "Slow".
std::string debug_string(AppleDatapath datapath);
inline std::string to_string(AppleDatapath datapath) { return debug_string(datapath); }

}  // namespace ferrule::udp
