// The UI's start-up inside the host application: brings the UI core up step by step, each
// step waiting for the one before, and then shows the root screen. The first step that
// fails ends the start-up: the root screen is never shown, the failure is logged as an
// uncaught error, and the window says in the user's language why VornVPN cannot start.
// Everything the start-up makes lives until the application quits, when it
// is taken down before the window and its QML engine.
//
// Once the screens are up, closing the window is a stop the user asked for: the window stays
// until the home screen has stopped the tunnel and, when that could not put the network
// settings back, until the user has closed the dialog that says why; only then does the
// application quit (a second close does at once). Each failure the window shows is told to
// the host (failureShown), which ends the process with status 1.
#pragma once

#include <QLocale>
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QString>
#include <memory>

#include "config/vpn_config_generator.h"
#include "pages/core/adapters/core_adapters.h"
#include "pages/home_timings.h"
#include "services/update_checker.h"
#include "vorn_vpn_kit/src/utils/reason.h"
#include "vorn_vpn_kit/src/utils/ui_locale.h"
#include "vorn_vpn_kit/src/vorn_api.h"

class QQmlEngine;
class QQuickWindow;
struct VornAppHost;

namespace vorn::channels {
class BinaryMessenger;
}

namespace vorn::ui {

class ApiState;
class ChannelMethodInvoker;
class GlobalStorage;
class NativePlatformBridge;
class NodeNameLocalizer;
class PlatformUtils;
class ChatApiAdapter;
class DiagnosticAdapter;
class ScreensApp;
class Tr;
class UpdateServiceAdapter;
class User;
class UserStateAdapter;
class VornApiFacade;
class VornVpnKit;
class VpnControlAdapter;
struct HostStartupFailure;
struct UiCore;

struct StartupOptions {
  // The facade's server, IPC timings, device facts, runtime directory and service entry.
  VornApiOptions api;
  UpdateSettings updates = UpdateSettings::builtIn();
  GeneratorSettings generator;
  ConnectivitySettings connectivity = ConnectivitySettings::builtIn();
  HomeTimings home;
  // <support>; empty: the application-support directory.
  QString supportDir;
  QLocale locale = uiLocale();
};

class UiStartup : public QObject {
  Q_OBJECT

 public:
  UiStartup(QQmlEngine& engine, QQuickWindow& window, channels::BinaryMessenger& messenger,
            StartupOptions options = {});
  ~UiStartup() override;

  // Runs the steps; returns at once.
  void run();

  // A library entry's whole work: a start-up owned by the window, run at once. 1 when the
  // host handed over nothing to start in, else 0; a step that fails leaves its reason in the
  // window and in the log, and tells `host`.
  static int startIn(QQmlEngine* engine, QQuickWindow* window, channels::BinaryMessenger* messenger,
                     const VornAppHost* host, StartupOptions options = {});
  // The host's start-up failed before this one could run: `window` says why in the language
  // of `locale`, and the log what it says.
  static void showHostFailure(QQuickWindow& window, const HostStartupFailure& failure, const QLocale& locale = uiLocale());

  // The root screen once it is shown.
  QQuickItem* root() const { return root_; }
  bool finished() const { return root_ != nullptr; }
  bool failed() const { return failed_; }

 signals:
  void rootShown();
  void startFailed(const QString& error);
  // The window says why something failed that the process ends with status 1 for.
  void failureShown();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void openStorage();
  void enablePersistedLogCollection();
  void initializeUser();
  void startApi();
  void initializeVpnControl();
  void showRoot();
  void fail(const Reason& why, const QString& step);
  void watchFirstConfig();
  // Takes the UI down in the order it depends on itself (the root screen first).
  void tearDown();

  StartupOptions options_;
  QQmlEngine& engine_;
  QQuickWindow& window_;
  QString support_;
  bool failed_ = false;

  std::unique_ptr<ChannelMethodInvoker> vpn_channel_;
  std::unique_ptr<ChannelMethodInvoker> keychain_channel_;
  std::unique_ptr<NativePlatformBridge> native_;
  std::unique_ptr<PlatformUtils> platform_utils_;
  std::unique_ptr<Tr> tr_;
  std::unique_ptr<NodeNameLocalizer> names_;
  // Made first among the screens' parts: its lifecycle hears the quit before the tear-down.
  std::unique_ptr<QtPlatformBridge> platform_;
  std::unique_ptr<ApiState> api_state_;
  std::unique_ptr<VornVpnKit> kit_;
  std::unique_ptr<User> user_;
  std::unique_ptr<VornApi> api_;
  std::unique_ptr<VpnConfigGenerator> generator_;
  std::unique_ptr<UpdateChecker> checker_;
  std::unique_ptr<VpnControlAdapter> vpn_;
  std::unique_ptr<VornApiFacade> api_facade_;
  std::unique_ptr<UserStateAdapter> user_state_;
  std::unique_ptr<StorageAdapter> storage_;
  std::unique_ptr<UpdateServiceAdapter> updates_;
  std::unique_ptr<LoggerAdapter> log_;
  std::unique_ptr<SystemClock> clock_;
  std::unique_ptr<GeneratorAdapter> generator_adapter_;
  std::unique_ptr<ChatApiAdapter> chat_;
  std::unique_ptr<DiagnosticAdapter> diagnostics_;
  std::unique_ptr<UiCore> core_;
  std::unique_ptr<ScreensApp> screens_;
  QPointer<QQuickItem> root_;
  QMetaObject::Connection config_watch_;
};

}  // namespace vorn::ui
