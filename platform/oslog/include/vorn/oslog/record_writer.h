// How a component's facade logger writes to the unified log: one entry per record, the text
// "[LEVEL] message", the entry type by level (error fault, warn error, info default, debug
// info, trace debug). The engine's logger and the local service's share it; each has its own
// category.
#pragma once

#include "vorn/oslog/log.h"
#include "vorn/oslog/oslog.h"

namespace vorn::oslog {

Type type_for(vorn::log::Level level);

// A text holding a NUL byte would be cut short by the unified log's C string: it is not
// written at all.
void write_record(const Log& log, const vorn::log::Record& record);

}  // namespace vorn::oslog
