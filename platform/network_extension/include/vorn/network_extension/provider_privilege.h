// Whether the provider program, launched by this host, will hold CAP_NET_ADMIN, which it needs
// for its TUN device and its network settings. The kernel grants it at exec when the host runs
// as root or holds it in its ambient set, when the program is set-uid root, or when the
// program's file capabilities hold cap_net_admin as permitted and effective
// (`setcap cap_net_admin+ep`; without the effective flag a program must raise it itself, and
// ours does not). When none of these holds, a launch could only end in the provider's own
// refusal, so the host refuses the start at once.
//
//   settings.preflight = [](const auto& program) {
//     return check_network_admin(program, NetworkAdminProbe::of_this_process());
//   };
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "vorn/network_extension/provider_error.h"

namespace vorn::ne {

// What the verdict depends on besides the program's owner and mode.
struct NetworkAdminProbe {
  uid_t euid = 0;                  // the host's effective uid
  bool ambient_net_admin = false;  // CAP_NET_ADMIN in the host's ambient set
  // Whether the program's file capabilities grant cap_net_admin+ep.
  std::function<bool(const std::filesystem::path& program)> file_capability;

  // This process, reading the program's capabilities as the kernel stores them.
  static NetworkAdminProbe of_this_process();
};

// None when the program will hold CAP_NET_ADMIN, or when that cannot be told (a program that
// cannot be examined is left to its launch to report); else the refusal, a network-admin
// error.
std::optional<ProviderError> check_network_admin(const std::filesystem::path& program, const NetworkAdminProbe& probe);

// Whether a `security.capability` attribute (any revision) grants cap_net_admin as permitted
// with the effective flag.
bool capability_attribute_grants_network_admin(std::string_view attribute);
// Reads the program's `security.capability` attribute; false when it has none.
bool file_capability_grants_network_admin(const std::filesystem::path& program);

}  // namespace vorn::ne
