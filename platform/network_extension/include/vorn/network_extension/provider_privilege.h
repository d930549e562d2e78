// Whether the provider program, launched by this host, will run as root, which it needs for
// its TUN device and network settings (CAP_NET_ADMIN) and for its state in /var/lib/vornvpn
// and /etc/resolv.conf (owned by root). It does when the host runs as root, or when the
// program is set-uid root on a file system that honours that: the supported install for a
// desktop user (`sudo scripts/install`, which also makes it load no library from elsewhere).
// `setcap cap_net_admin+ep` alone is not enough: the program could make its interface but
// not write its state or the resolver configuration. When none holds, a launch could only
// end in the provider's own failure, so the host refuses the start at once and says how to
// install it.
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

// What every refusal ends with: the install that works.
inline constexpr const char* kInstallAdvice =
    "install VornVPN with sudo scripts/install from its sources, which puts vornvpn-tunnel set-uid root in "
    "/opt/vornvpn, and start /opt/vornvpn/vornvpn";

// What the verdict depends on besides the program's owner and mode.
struct NetworkAdminProbe {
  uid_t euid = 0;  // the host's effective uid
  // Whether the program's file capabilities grant cap_net_admin+ep (for the refusal's text).
  std::function<bool(const std::filesystem::path& program)> file_capability;
  // Whether the program's file system ignores set-uid bits (mounted nosuid).
  std::function<bool(const std::filesystem::path& program)> nosuid_mount;

  // This process, reading the program's capabilities as the kernel stores them.
  static NetworkAdminProbe of_this_process();
};

// None when the program will run as root, or when that cannot be told (a program that cannot
// be examined is left to its launch to report); else the refusal, a network-admin error
// whose text names the install that works.
std::optional<ProviderError> check_network_admin(const std::filesystem::path& program, const NetworkAdminProbe& probe);

// Whether a `security.capability` attribute (any revision) grants cap_net_admin as permitted
// with the effective flag.
bool capability_attribute_grants_network_admin(std::string_view attribute);
// Reads the program's `security.capability` attribute; false when it has none.
bool file_capability_grants_network_admin(const std::filesystem::path& program);
// Whether the file system that holds the program is mounted nosuid.
bool on_nosuid_mount(const std::filesystem::path& program);

}  // namespace vorn::ne
