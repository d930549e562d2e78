/*
 * Runs posted jobs one at a time on a single pool thread; destruction and waitForIdle block until
 * all have run.
 */
#include "vorn_vpn_kit/src/utils/serial_worker.h"

namespace vorn::ui {

SerialWorker::SerialWorker() {
  pool_.setMaxThreadCount(1);
}

SerialWorker::~SerialWorker() {
  pool_.waitForDone();
}

void SerialWorker::post(std::function<void()> work) {
  pool_.start(std::move(work));
}

void SerialWorker::waitForIdle() {
  pool_.waitForDone();
}

}  // namespace vorn::ui
