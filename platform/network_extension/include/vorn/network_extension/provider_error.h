// An error as the tunnel's parties exchange it: a domain, a code and a description that a
// user may see, as the platform's error objects carry them.
#pragma once

#include <cstdint>
#include <string>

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

}  // namespace vorn::ne
