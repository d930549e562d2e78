// The host application's own log.
#pragma once

#include "vorn/oslog/oslog.h"

namespace vorn::host {

inline const oslog::Log& host_log() {
  static const oslog::Log instance("com.dorvex.vpn1", "App");
  return instance;
}

}  // namespace vorn::host
