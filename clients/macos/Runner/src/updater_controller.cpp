/*
 * Starts the updater once; started_ makes later calls return without logging again.
 */
#include "vorn/host/updater_controller.h"

#include "vorn/host/host_log.h"

namespace vorn::host {

void UpdaterController::start() {
  if (started_) return;
  started_ = true;
  host_log().write(oslog::Type::kInfo, "updater started");
}

}  // namespace vorn::host
