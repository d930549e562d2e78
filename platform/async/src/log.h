// The kit's own log handle.
#pragma once

#include "vorn/oslog/oslog.h"

namespace vorn::async::detail {

const oslog::Log& log();

}  // namespace vorn::async::detail
