/*
 * Pumps the Qt event loop in slices of at most 10 ms, until the bus reports nothing pending or the
 * predicate holds. CallRecorder installs a handler that logs each call and returns its current
 * answer.
 */
#include "vorn/channels/testing/qt_test.h"

#include <QCoreApplication>
#include <QDeadlineTimer>

namespace vorn::channels::testing {

void drain(MessageBus& bus) {
  while (bus.pending() > 0) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  QDeadlineTimer deadline(limit);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

CallRecorder::CallRecorder(BinaryMessenger& messenger, const QString& channel)
    : channel_(messenger, channel) {
  channel_.set_method_call_handler([this](const MethodCall& call) {
    calls_.push_back(call);
    // The answer is read at each call, so changing it affects only later calls.
    return answer;
  });
}

}  // namespace vorn::channels::testing
