// An error as the tunnel's parties exchange it: a domain, a code and a description that a
// user may see, as the platform's error objects carry them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace vorn::ne {

struct ProviderError {
  std::string domain;
  std::int64_t code = 0;
  std::string description;

  // "<description> (<domain> <code>)".
  std::string to_string() const;
  friend bool operator==(const ProviderError&, const ProviderError&) = default;
};

// The platform's own errors when it cannot apply a provider's network settings.
inline constexpr const char* kTunnelProviderErrorDomain = "NETunnelProviderErrorDomain";
enum TunnelProviderErrorCode : std::int64_t {
  kNetworkSettingsInvalid = 1,
  kNetworkSettingsCanceled = 2,
  kNetworkSettingsFailed = 3,
};

ProviderError settings_error(TunnelProviderErrorCode code, std::string description);
// The stop or the clean-up could not put back all that the tunnel changed (`why` says what,
// and where a backup stays): "network settings not fully restored: <why>", code 3. What the
// user must hear of, whatever else ended the tunnel: the machine is not as it was.
inline constexpr std::string_view kNotRestoredPrefix = "network settings not fully restored: ";
ProviderError settings_not_restored(std::string_view why);
bool is_settings_not_restored(const ProviderError& error);

// The provider may not make its TUN device or change links, addresses, routes and rules: it
// runs without CAP_NET_ADMIN. A domain of its own, so that the host can tell the user how to
// grant the privilege instead of reporting a plain failure.
inline constexpr const char* kNetworkPrivilegeErrorDomain = "vorn.NetworkPrivilege";
enum NetworkPrivilegeErrorCode : std::int64_t {
  kNetworkAdminRequired = 1,
};

ProviderError network_admin_required(std::string description);
bool is_network_admin_required(const ProviderError& error);

// Another provider holds the machine's tunnel: one tunnel runs at a time, and a second start
// must change nothing of the first one's settings.
inline constexpr const char* kTunnelInUseErrorDomain = "vorn.TunnelInUse";
enum TunnelInUseErrorCode : std::int64_t {
  kAnotherTunnelRunning = 1,
};

ProviderError another_tunnel_running(std::string description);

// What one side of the control channel will not read. The host refuses to send such a
// message and the provider answers one announced to it, both in these words, so that what a
// user is told does not depend on which side caught it.
inline constexpr const char* kControlChannelErrorDomain = "vorn.ControlChannel";
enum ControlChannelErrorCode : std::int64_t {
  kControlMessageTooLarge = 1,
  kControlStreamBroken = 2,
};

// "control message too large: <bytes> bytes, more than the <limit> that the tunnel provider reads".
ProviderError control_message_too_large(std::uint64_t bytes, std::uint64_t limit);
// Any other stream that cannot be read on (not JSON, nested too deep); `why` says how.
ProviderError control_stream_broken(std::string why);

// Whether the system refused an operation for lack of privilege (EPERM, EACCES).
bool is_permission_refusal(const std::error_code& code);

}  // namespace vorn::ne
