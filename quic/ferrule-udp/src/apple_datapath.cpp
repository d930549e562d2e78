/*
 * Names the two datapaths; anything but Fast prints Slow.
 */
#include "ferrule/udp/apple_datapath.h"

namespace ferrule::udp {

std::string debug_string(AppleDatapath datapath) {
  return datapath == AppleDatapath::Fast ? "Fast" : "Slow";
}

}  // namespace ferrule::udp
