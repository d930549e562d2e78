// What tests of Qt code share. Linking vorn_channels_testing gives the test executable its
// main: a QGuiApplication on the offscreen platform (unless QT_QPA_PLATFORM names another)
// around the GoogleTest run.
#pragma once

#include <chrono>
#include <functional>
#include <vector>

#include <QCborValue>
#include <QString>

#include "vorn/channels/message_bus.h"
#include "vorn/channels/method_channel.h"

namespace vorn::channels::testing {

// Runs the event loop until nothing is queued on the bus.
void drain(MessageBus& bus);

// Runs the event loop until `done` holds or `limit` passes; returns whether it held. The
// default guards a passing path (a sanitizer-built process starting on a loaded machine among
// them): only a failing wait takes it.
bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(60));

// Stands for the other side of a channel: records every call that arrives and answers it
// with `answer` (null by default).
class CallRecorder {
 public:
  CallRecorder(BinaryMessenger& messenger, const QString& channel);

  const std::vector<MethodCall>& calls() const { return calls_; }
  void clear() { calls_.clear(); }
  MethodResponse answer = MethodResponse::success();

 private:
  MethodChannel channel_;
  std::vector<MethodCall> calls_;
};

}  // namespace vorn::channels::testing
