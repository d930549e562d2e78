#include "vorn/network_extension/provider_error.h"

namespace vorn::ne {

std::string ProviderError::to_string() const {
  return description + " (" + domain + " " + std::to_string(code) + ")";
}

ProviderError settings_error(TunnelProviderErrorCode code, std::string description) {
  return ProviderError{kTunnelProviderErrorDomain, code, std::move(description)};
}

}  // namespace vorn::ne
