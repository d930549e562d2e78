/*
 * Connects the screens' interfaces to the core's settings store, logger, configuration generator
 * and Qt platform. Storage, log and generator calls are passed straight on, and the generator's
 * answer is dropped once the caller's context object is gone. QtPlatformBridge turns the
 * application's state into resumed or paused and its quit into detached. It also runs a path
 * monitor: each report has the tunnel's device removed on the monitor's thread, crosses to the UI
 * thread through a queued call, and is emitted only when it differs from the last one.
 * startConnectivityMonitor may be called again at any time; it stops the previous monitor and
 * raises a generation count, so queued reports from the earlier monitor are ignored.
 */
#include "pages/core/adapters/core_adapters.h"

#include <QClipboard>
#include <QGuiApplication>

#include "config/vpn_config_generator.h"
#include "pages/core/adapters/connection_kinds.h"
#include "services/native_platform_bridge.h"
#include "vorn/network_extension/extension_runner.h"
#include "vorn/path_monitor/path_monitor.h"
#include "vorn_vpn_kit/src/utils/app_version.h"
#include "vorn_vpn_kit/src/utils/global_storage.h"
#include "vorn_vpn_kit/src/utils/logger.h"

namespace vorn::ui {

std::optional<bool> StorageAdapter::readBool(const QString& key) const { return storage_.readBool(key); }

void StorageAdapter::writeBool(const QString& key, bool value, std::function<void(Result<void, QString>)> done) {
  // When write reports failure at once, done hears that failure here; on success, done is left
  // with the store.
  auto written = storage_.write(key, value, done);
  if (!written && done) done(std::move(written));
}

void LoggerAdapter::i(const QString& message, const QString& tag) { Logger::i(message, tag); }
void LoggerAdapter::w(const QString& message, const QString& tag) { Logger::w(message, tag); }
void LoggerAdapter::e(const QString& message, const QString& tag) { Logger::e(message, tag); }
void LoggerAdapter::enableLogCollection(std::function<void(bool)> done) { Logger::enableLogCollection(std::move(done)); }

void GeneratorAdapter::generateVpnConfig(const vorn::VpnNode& node, QObject* context,
                                         std::function<void(QJsonObject)> done) {
  // The QPointer turns null when the context object is destroyed, so done runs only while it
  // lives.
  generator_.generateVpnConfig(node, [context = QPointer<QObject>(context), done = std::move(done)](QJsonObject config) {
    if (context) done(std::move(config));
  });
}

ConnectivitySettings ConnectivitySettings::builtIn() {
  ConnectivitySettings settings;
  // The pattern is the interface name of a default-constructed extension launch.
  settings.tunnelInterfacePattern = ne::ExtensionLaunch{}.interface_name;
  return settings;
}

QtPlatformBridge::QtPlatformBridge(ConnectivitySettings connectivity, QObject* parent)
    : PlatformBridge(parent), connectivity_(std::move(connectivity)) {
  // Any other state, such as Qt::ApplicationSuspended, emits neither signal.
  connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
    if (state == Qt::ApplicationActive) emit resumed();
    else if (state == Qt::ApplicationInactive || state == Qt::ApplicationHidden) emit paused();
  });
  connect(qGuiApp, &QCoreApplication::aboutToQuit, this, &PlatformBridge::detached);
}

// Cancelling the monitor here stops reports from reaching a bridge that is going away.
QtPlatformBridge::~QtPlatformBridge() { stopConnectivityMonitor(); }

void QtPlatformBridge::startConnectivityMonitor() {
  // Stopping first makes a restart replace the running monitor rather than run two.
  stopConnectivityMonitor();
  nw::PathMonitorSettings settings;
  settings.coalesce = connectivity_.coalesce;
  monitor_ = std::make_unique<nw::PathMonitor>(settings);
  // Clearing the last path means the new monitor's first report is always emitted, even if it
  // equals the old one.
  last_path_.reset();
  // Reports come on the monitor's thread; the screens hear them on this one. Reports still
  // queued when the bridge goes are dropped with it, those of an earlier monitor here.
  const int generation = ++generation_;
  // The pattern is captured by value, so the monitor's thread never reads connectivity_.
  auto started = monitor_->start([this, generation, pattern = connectivity_.tunnelInterfacePattern](const nw::Path& path) {
    QMetaObject::invokeMethod(
        this,
        [this, generation, path = withoutTunnel(path, pattern)] {
          // For example, after two starts generation_ is 2, and a report still queued from the
          // first monitor carries 1, so it is dropped.
          if (generation == generation_) onPath(path);
        },
        Qt::QueuedConnection);
  });
  // On failure there are no connectivity reports, and with monitor_ cleared a later stop does
  // nothing.
  if (!started) {
    Logger::w(QStringLiteral("无法监听网络变化: ") + QString::fromStdString(started.error()), QStringLiteral("UI"));
    monitor_.reset();
  }
}

void QtPlatformBridge::onPath(const nw::Path& path) {
  // An empty last_path_ never equals a path, so the first report always passes.
  if (last_path_ == path) return;
  last_path_ = path;
  emit connectivityChanged(connectionKinds(path));
}

void QtPlatformBridge::stopConnectivityMonitor() {
  if (!monitor_) return;
  monitor_->cancel();
  monitor_.reset();
}

// The information comes from the build, so this never returns none.
std::optional<VersionInfo> QtPlatformBridge::packageInfo() const {
  const PackageInfo info = PackageInfo::fromBuild();
  return VersionInfo{info.version, info.buildNumber};
}

void QtPlatformBridge::setClipboardText(const QString& text) { QGuiApplication::clipboard()->setText(text); }

// Not QDesktopServices: on a desktop without a portal it starts xdg-open detached and reports
// success before the opener has found a program, or failed to.
void QtPlatformBridge::openUrl(const QUrl& url, std::function<void(const Reason& why)> failed) {
  // A start that fails at once reaches failed here; a later failure is reported by the native
  // bridge through the same callback.
  if (auto started = NativePlatformBridge::openUrl(url, this, failed); !started) failed(started.error());
}

void QtPlatformBridge::exitApplication(int code) { QCoreApplication::exit(code); }

// The host starts the provider from its own directory, never from a search path.
QString QtPlatformBridge::tunnelProgram() const {
  // The result is an absolute path beside the application's own binary.
  return QCoreApplication::applicationDirPath() + QStringLiteral("/vornvpn-tunnel");
}

}  // namespace vorn::ui
