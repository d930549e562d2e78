// The API facade for one test, started against the scripted service: a private runtime
// directory with the service's socket, the UI's surroundings (settings store, API state,
// log), fixed facts about the machine, short timings, and a start function that only
// records its calls.
#pragma once

#include <gtest/gtest.h>

#include <QStringList>
#include <QTemporaryDir>
#include <memory>

#include "support/scripted_service.h"
#include "support/ui_world.h"
#include "vorn_vpn_kit/src/vorn_api.h"

namespace vorn::ui::test {

// Short timings, and no pings unless a test asks for them.
IpcClientSettings fastIpcSettings();
DeviceInfo testDevice();

class FacadeWorld {
 public:
  FacadeWorld();

  QString runtimeDir() const { return runtime_.path(); }
  // Creates the facade (not started).
  VornApi& make();
  // Creates and starts it with this secure id; a failure carries the start's own error.
  ::testing::AssertionResult start(const QString& secureId = QStringLiteral("ABCDEFGH-1234"));

  UiWorld ui;
  VornApiOptions options;
  std::unique_ptr<ScriptedService> service;
  std::unique_ptr<VornApi> api;
  QStringList startedOn;  // the paths the start function was given

 private:
  QTemporaryDir runtime_;
};

}  // namespace vorn::ui::test
