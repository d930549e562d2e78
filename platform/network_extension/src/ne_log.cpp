#include "ne_log.h"

namespace vorn::ne {

// Each log is built on its first call and shared by every later caller.
const oslog::Log& log() {
  static const oslog::Log l("com.dorvex.vpn1", "NetworkExtension");
  return l;
}

const oslog::Log& control_log() {
  static const oslog::Log l("com.dorvex.vpn1", "TunnelControl");
  return l;
}

}  // namespace vorn::ne
