/*
 * Writes provider messages to one process-wide os log, raising info and debug lines to the default
 * level.
 */
#include "vorn/tunnel_provider/provider_log.h"

namespace vorn::tunnel_provider {

void provider_log(std::string_view message, oslog::Type type) {
  static const oslog::Log log(kLogSubsystem, kLogCategory);
  if (type == oslog::Type::kInfo || type == oslog::Type::kDebug) type = oslog::Type::kDefault;
  log.write(type, message);
}

}  // namespace vorn::tunnel_provider
