/*
 * Builds the facade fixture. The constructor fills the options with short IPC timings, a fixed
 * device, the private runtime directory and a start hook that only records its path, then starts
 * the scripted service listening on "vv.s" in that directory. make creates the facade from those
 * options, and start drives it until it reports.
 */
#include "support/facade_world.h"

#include <gtest/gtest.h>

#include "support/wait.h"

namespace vorn::ui::test {

using namespace std::chrono_literals;

IpcClientSettings fastIpcSettings() {
  IpcClientSettings s;
  s.connect = {20, 5ms};
  s.reconnect = {10, 5ms};
  s.reconnect_slow = {50, 5ms};
  s.after_restart = {20, 5ms};
  // The long ping interval keeps pings out of a short test; a test that wants pings sets its own.
  s.ping_interval = 60s;
  s.ping_answer = 30s;
  return s;
}

DeviceInfo testDevice() {
  DeviceInfo d;
  d.osVersion = QStringLiteral("TestOS 1.0");
  d.deviceModel = QStringLiteral("Model-1");
  d.hostName = QStringLiteral("host-1");
  d.locale = QLocale(QStringLiteral("zh_CN"));
  return d;
}

FacadeWorld::FacadeWorld() {
  EXPECT_TRUE(runtime_.isValid());
  options.server = UiSettings{QStringLiteral("api.vorn.test"), 8443};
  options.ipc = fastIpcSettings();
  options.device = testDevice();
  options.runtimeDir = runtime_.path();
  // The hook launches nothing, so the facade finds only the scripted service created below.
  options.start = [this](const char* path) { startedOn.append(QString::fromUtf8(path)); };
  service = std::make_unique<ScriptedService>(runtime_.path() + QStringLiteral("/vv.s"));
  EXPECT_TRUE(service->listen());
}

// Each call creates a new facade from the current options and replaces the one held.
VornApi& FacadeWorld::make() {
  auto made = VornApi::create(ui.api(), options);
  EXPECT_TRUE(made.has_value());
  api = std::move(*made);
  return *api;
}

::testing::AssertionResult FacadeWorld::start(const QString& secureId) {
  // The facade is made here only if the test has not made it, so a test can adjust it through
  // make() first.
  if (!api) make();
  std::optional<Result<void, QString>> done;
  api->start(secureId, [&done](Result<void, QString> r) { done = std::move(r); });
  // Waits up to 60 s for the callback to fill done.
  if (!waitUntil([&] { return done.has_value(); }, 60s)) {
    return ::testing::AssertionFailure() << "the facade's start did not report within 60 s";
  }
  if (!*done) return ::testing::AssertionFailure() << "the facade's start failed: " << done->error().toStdString();
  return ::testing::AssertionSuccess();
}

}  // namespace vorn::ui::test
