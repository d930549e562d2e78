// The provider's one logging routine: every line of the packet-tunnel provider goes to the
// unified log's category "TunnelProvider" of the subsystem "com.dorvex.vpn1". Lines handed
// over as info or debug are written at the default level, so that they show without the
// log's debug switches; the other types are kept.
//
//   provider_log("tunnel starting", oslog::Type::kInfo);
#pragma once

#include <string_view>

#include "vorn/oslog/oslog.h"

namespace vorn::tunnel_provider {

inline constexpr const char* kLogSubsystem = "com.dorvex.vpn1";
inline constexpr const char* kLogCategory = "TunnelProvider";

void provider_log(std::string_view message, oslog::Type type = oslog::Type::kDefault);

}  // namespace vorn::tunnel_provider
