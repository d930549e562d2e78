// The start-up in a window of the test's own: a step that fails ends it before the root
// screen, and the failure is logged as an uncaught error naming the step.
#include "src/ui_startup.h"

#include <gtest/gtest.h>

#include <QQuickView>
#include <QTemporaryDir>

#include "support/log_capture.h"
#include "support/scratch_runtime_dir.h"
#include "support/screens_world.h"
#include "vorn/channels/message_bus.h"

namespace vorn::ui::test {
namespace {

TEST(UiStartup, AFailedStepEndsTheStartUpBeforeTheRootAndIsLoggedAsUncaught) {
  struct Case {
    const char* name;
    bool serviceEntry;  // a start function in place of the process's vorn_api_start
    QString logged;
  };
  const Case cases[] = {
      // This test program does not export the service's entry.
      {"no service entry", false,
       QStringLiteral("Uncaught Platform Error: vorn_api_start not found in this process\n    at VornApi.instance")},
      {"service never accepts", true,
       QStringLiteral("Uncaught Platform Error: IPC connect failed after 20 attempts\n    at VornApi.start")},
  };
  for (const auto& c : cases) {
    LogCapture log;
    ScratchRuntimeDir runtime;
    QTemporaryDir support;
    channels::MessageBus bus;  // no host plugins: the keychain is not there either
    auto view = std::make_unique<QQuickView>();
    int serviceStarts = 0;
    StartupOptions options;
    options.supportDir = support.path();
    options.api.runtimeDir = runtime.path();
    options.api.ipc.connect = {20, 5ms};
    if (c.serviceEntry) options.api.start = [&](const char*) { ++serviceStarts; };
    auto* startup = new UiStartup(*view->engine(), *view, bus.ui(), options);
    std::optional<QString> failure;
    QObject::connect(startup, &UiStartup::startFailed, [&](const QString& why) { failure = why; });
    startup->run();
    ASSERT_TRUE(waitUntil([&] { return failure.has_value(); }, 10s)) << c.name;
    spin(50ms);
    EXPECT_TRUE(startup->failed());
    EXPECT_EQ(startup->root(), nullptr);
    EXPECT_TRUE(view->contentItem()->childItems().isEmpty()) << c.name;
    EXPECT_EQ(log.count(c.logged), 1) << c.name;
    EXPECT_EQ(serviceStarts, c.serviceEntry ? 1 : 0);
    // The user state came up before the facade failed, over a keychain that did not answer.
    EXPECT_FALSE(log.messages(QStringLiteral("USER")).isEmpty());
    view.reset();  // takes the start-up with it
  }
}

}  // namespace
}  // namespace vorn::ui::test
