/*
 * Builds provider errors from a domain, a code and a description, and recognises some of them
 * again by those fields.
 */
#include "vorn/network_extension/provider_error.h"

namespace vorn::ne {

std::string ProviderError::to_string() const {
  // For description "no route", domain D and code 5, this gives "no route (D 5)".
  return description + " (" + domain + " " + std::to_string(code) + ")";
}

ProviderError settings_error(TunnelProviderErrorCode code, std::string description) {
  return ProviderError{kTunnelProviderErrorDomain, code, std::move(description)};
}

ProviderError settings_not_restored(std::string_view why) {
  // is_settings_not_restored looks for this prefix to tell this error apart from other settings
  // failures with the same code.
  return settings_error(kNetworkSettingsFailed, std::string(kNotRestoredPrefix) + std::string(why));
}

bool is_settings_not_restored(const ProviderError& error) {
  return error.domain == kTunnelProviderErrorDomain && error.code == kNetworkSettingsFailed &&
         error.description.starts_with(kNotRestoredPrefix);
}

ProviderError network_admin_required(std::string description) {
  return ProviderError{kNetworkPrivilegeErrorDomain, kNetworkAdminRequired, std::move(description)};
}

bool is_network_admin_required(const ProviderError& error) {
  return error.domain == kNetworkPrivilegeErrorDomain && error.code == kNetworkAdminRequired;
}

ProviderError another_tunnel_running(std::string description) {
  return ProviderError{kTunnelInUseErrorDomain, kAnotherTunnelRunning, std::move(description)};
}

ProviderError control_message_too_large(std::uint64_t bytes, std::uint64_t limit) {
  return ProviderError{kControlChannelErrorDomain, kControlMessageTooLarge,
                       "control message too large: " + std::to_string(bytes) + " bytes, more than the " +
                           std::to_string(limit) + " that the tunnel provider reads"};
}

ProviderError control_stream_broken(std::string why) {
  return ProviderError{kControlChannelErrorDomain, kControlStreamBroken, std::move(why)};
}

bool is_permission_refusal(const std::error_code& code) {
  // Compares through error conditions, so EPERM or EACCES match in either the generic or the
  // system category.
  return code == std::errc::operation_not_permitted || code == std::errc::permission_denied;
}

}  // namespace vorn::ne
