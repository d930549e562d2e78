/*
 * Writes a C string to the log handle; null text and disabled types write nothing.
 */
#include <cstring>

#include "brimlet/logger.h"

namespace brimlet {

void apple_os_log(const vorn::oslog::Log& handle, vorn::oslog::Type type, const char* text) {
  if (text == nullptr || !handle.enabled(type)) return;
  handle.write(type, std::string_view(text, std::strlen(text)));
}

}  // namespace brimlet
