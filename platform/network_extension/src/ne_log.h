// The platform stand-ins' own log: subsystem "com.dorvex.vpn1", one category per part.
#pragma once

#include "vorn/oslog/oslog.h"

namespace vorn::ne {

// Packet flow, network settings and the provider's runner.
const oslog::Log& log();
// Control socket and the host's tunnel session.
const oslog::Log& control_log();

}  // namespace vorn::ne
