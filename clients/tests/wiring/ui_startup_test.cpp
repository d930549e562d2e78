// The start-up in a window of the test's own: a step that fails ends it before the root
// screen, the failure is logged as an uncaught error naming the step, and the window says why
// in the user's language.
#include "src/ui_startup.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QQuickView>
#include <QTemporaryDir>

#include "vorn/channels/notice_item.h"
#include "src/host_startup_failure.h"

#include "support/log_capture.h"
#include "support/scratch_runtime_dir.h"
#include "support/screens_world.h"
#include "vorn/channels/message_bus.h"

namespace vorn::ui::test {
namespace {

// The notice the start-up left in the window, or none.
const channels::NoticeItem* failureNotice(QQuickView& view) {
  const auto items = view.contentItem()->childItems();
  if (items.size() != 1 || items.first()->objectName() != QLatin1String("startupFailed")) return nullptr;
  return dynamic_cast<const channels::NoticeItem*>(items.first());
}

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
    ASSERT_TRUE(waitUntil([&] { return failure.has_value(); }, 60s)) << c.name;
    spin(50ms);
    EXPECT_TRUE(startup->failed());
    EXPECT_EQ(startup->root(), nullptr);
    const channels::NoticeItem* notice = failureNotice(*view);
    ASSERT_NE(notice, nullptr) << c.name;
    EXPECT_EQ(notice->text(), QStringLiteral("VornVPN cannot start: its local service could not be started.\n\n"
                                             "Start VornVPN again once this is put right."));
    EXPECT_EQ(notice->size(), view->contentItem()->size());
    EXPECT_EQ(log.count(c.logged), 1) << c.name;
    EXPECT_EQ(serviceStarts, c.serviceEntry ? 1 : 0);
    // The user state came up before the facade failed, over a keychain that did not answer.
    EXPECT_FALSE(log.messages(QStringLiteral("USER")).isEmpty());
    view.reset();  // takes the start-up with it
  }
}

// Where the settings would go there is a link to a folder of the user's: nothing is written
// through it, and the window says in the user's language (the locale picks it) why VornVPN
// cannot start, while the log says it in English.
TEST(UiStartup, ASettingsFolderThatIsALinkIsRefusedInTheUsersLanguage) {
  struct Case {
    const char* locale;
    QString text;  // "%1": the link
  };
  const Case cases[] = {
      {"en_US", QStringLiteral("VornVPN cannot start: its settings folder could not be made ready: %1 is not a folder.\n\n"
                               "Start VornVPN again once this is put right.")},
      {"zh_CN", QStringLiteral("VornVPN 无法启动：无法准备设置文件夹：%1 不是文件夹。\n\n解决后请重新启动 VornVPN。")},
      {"zh_TW", QStringLiteral("VornVPN 無法啟動：無法準備設定資料夾：%1 不是資料夾。\n\n解決後請重新啟動 VornVPN。")},
  };
  for (const auto& c : cases) {
    LogCapture log;
    ScratchRuntimeDir runtime;
    QTemporaryDir scratch;
    const QString elsewhere = scratch.filePath(QStringLiteral("elsewhere"));
    const QString link = scratch.filePath(QStringLiteral("vornvpn"));
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    ASSERT_TRUE(QFile::link(elsewhere, link));
    channels::MessageBus bus;
    auto view = std::make_unique<QQuickView>();
    view->resize(390, 760);
    StartupOptions options;
    options.supportDir = link;
    options.api.runtimeDir = runtime.path();
    options.locale = QLocale(QString::fromLatin1(c.locale));
    auto* startup = new UiStartup(*view->engine(), *view, bus.ui(), options);
    std::optional<QString> failure;
    QObject::connect(startup, &UiStartup::startFailed, [&](const QString& why) { failure = why; });
    startup->run();
    ASSERT_TRUE(waitUntil([&] { return failure.has_value(); }, 60s)) << c.locale;
    const channels::NoticeItem* notice = failureNotice(*view);
    ASSERT_NE(notice, nullptr) << c.locale;
    EXPECT_EQ(notice->text(), c.text.arg(link)) << c.locale;
    EXPECT_EQ(log.count(QStringLiteral("Uncaught Platform Error: cannot make the settings directory ready: %1: "
                                       "not a directory\n    at GlobalStorage.init")
                            .arg(link)),
              1)
        << c.locale;
    EXPECT_TRUE(QDir(elsewhere).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System))
        << c.locale;
    view.reset();
  }
}

// The host's start-up failed before the UI's could run: the window says why in the user's
// language, and the log what the window says.
TEST(UiStartup, TheHostsFailureBeforeTheUiIsShownInTheUsersLanguage) {
  struct Case {
    const char* locale;
    HostStartupFailure failure;
    QString text;
  };
  const QString folder = QStringLiteral("/run/user/1000/vornvpn");
  const HostStartupFailure aFile{QStringLiteral("runtimeFolder"), folder, QStringLiteral("notADirectory"), 0,
                                 QStringLiteral("no usable runtime directory: /run/user/1000/vornvpn: not a directory")};
  const HostStartupFailure open{QStringLiteral("runtimeFolder"), folder, QStringLiteral("openToOthers"), 0,
                                QStringLiteral("no usable runtime directory: /run/user/1000/vornvpn: open to group or others")};
  const HostStartupFailure unlockable{QStringLiteral("singleInstance"), folder + QStringLiteral("/instance.lock"), QString(),
                                      EROFS, QStringLiteral("cannot open /run/user/1000/vornvpn/instance.lock: Read-only file system")};
  const HostStartupFailure silent{QStringLiteral("silentInstance"), QString(), QString(), 0,
                                  QStringLiteral("another instance holds the lock but does not answer")};
  const HostStartupFailure folderAtSocket{
      QStringLiteral("singleInstance"), folder + QStringLiteral("/activate.sock"), QStringLiteral("directoryNotSocket"), 0,
      QStringLiteral("cannot listen on /run/user/1000/vornvpn/activate.sock: a directory is there, not a socket; it is "
                     "left as it is")};
  const HostStartupFailure pipeAtSocket{
      QStringLiteral("singleInstance"), folder + QStringLiteral("/activate.sock"), QStringLiteral("fifoNotSocket"), 0,
      QStringLiteral("cannot listen on /run/user/1000/vornvpn/activate.sock: a FIFO is there, not a socket; it is left "
                     "as it is")};
  const Case cases[] = {
      {"en_US", aFile, QStringLiteral("VornVPN cannot start: its runtime folder could not be used: %1 is not a folder.\n\n"
                                      "Start VornVPN again once this is put right.").arg(folder)},
      {"zh_TW", aFile, QStringLiteral("VornVPN 無法啟動：無法使用執行資料夾：%1 不是資料夾。\n\n解決後請重新啟動 VornVPN。").arg(folder)},
      {"zh_CN", open, QStringLiteral("VornVPN 无法启动：无法使用运行文件夹：文件夹 %1 对其他用户开放。\n\n解决后请重新启动 VornVPN。").arg(folder)},
      {"en_US", unlockable,
       QStringLiteral("VornVPN cannot start: it could not make sure that it runs only once: %1/instance.lock is on a disk "
                      "that cannot be written to.\n\nStart VornVPN again once this is put right.").arg(folder)},
      {"en_US", silent, QStringLiteral("VornVPN cannot start: another VornVPN is running but does not answer; quit it first.\n\n"
                                       "Start VornVPN again once this is put right.")},
      {"en_US", folderAtSocket,
       QStringLiteral("VornVPN cannot start: it could not make sure that it runs only once: %1/activate.sock is a folder, "
                      "not a socket.\n\nStart VornVPN again once this is put right.").arg(folder)},
      {"zh_TW", pipeAtSocket,
       QStringLiteral("VornVPN 無法啟動：無法確保只執行一個 VornVPN：%1/activate.sock 是具名管道（FIFO），不是通訊端。\n\n"
                      "解決後請重新啟動 VornVPN。").arg(folder)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure.log.toStdString() + " in " + c.locale);
    LogCapture log;
    QQuickView view;
    view.resize(390, 760);
    UiStartup::showHostFailure(view, c.failure, QLocale(QString::fromLatin1(c.locale)));
    const channels::NoticeItem* notice = failureNotice(view);
    ASSERT_NE(notice, nullptr);
    EXPECT_EQ(notice->text(), c.text);
    EXPECT_EQ(log.count(QStringLiteral("start-up failed; the window shows: ") + c.text), 1);
  }
}

}  // namespace
}  // namespace vorn::ui::test
