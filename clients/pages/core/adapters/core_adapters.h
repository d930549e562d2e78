// The small adapters between the screens' interfaces and the UI core's objects that are
// already in place: the settings store, the logger, the configuration generator, the wall
// clock and Qt's side of the platform.
#pragma once

#include <QPointer>
#include <chrono>
#include <memory>
#include <string>

#include "pages/core/clock.h"
#include "pages/core/config_generator.h"
#include "pages/core/platform_bridge.h"
#include "pages/core/settings_store.h"
#include "pages/core/ui_log.h"
#include "vorn/path_monitor/path.h"

namespace vorn::nw {
class PathMonitor;
}

namespace vorn::ui {

class GlobalStorage;
class VpnConfigGenerator;

class StorageAdapter final : public SettingsStore {
 public:
  explicit StorageAdapter(GlobalStorage& storage) : storage_(storage) {}
  std::optional<bool> readBool(const QString& key) const override;
  void writeBool(const QString& key, bool value, std::function<void(Result<void, QString>)> done) override;

 private:
  GlobalStorage& storage_;
};

class LoggerAdapter final : public UiLog {
 public:
  void i(const QString& message, const QString& tag) override;
  void w(const QString& message, const QString& tag) override;
  void e(const QString& message, const QString& tag) override;
  void enableLogCollection(std::function<void(bool)> done) override;
};

class GeneratorAdapter final : public ConfigGenerator {
 public:
  explicit GeneratorAdapter(VpnConfigGenerator& generator) : generator_(generator) {}
  void generateVpnConfig(const vorn::VpnNode& node, QObject* context, std::function<void(QJsonObject)> done) override;

 private:
  VpnConfigGenerator& generator_;
};

class SystemClock final : public Clock {
 public:
  QDateTime now() const override { return QDateTime::currentDateTime(); }
};

struct ConnectivitySettings {
  // How long after the first netlink event of a burst the path is looked at.
  std::chrono::milliseconds coalesce{100};
  // The name the tunnel provider gives its device ("%d": the number the kernel picks).
  std::string tunnelInterfacePattern;

  // The provider's own device name.
  static ConnectivitySettings builtIn();
};

// Lifecycle from the application's state (active: resumed; inactive or hidden: paused) and
// its end (detached); the clipboard, the URL opener and the exit of the Qt application.
// Haptics have no counterpart on a desktop. Connectivity comes from the path monitor: one
// report for the path at start, then one for each change of it that does not lie only in the
// tunnel's own device (whose coming and going is the VPN's status, not the network's), each
// on the UI thread.
class QtPlatformBridge final : public PlatformBridge {
  Q_OBJECT

 public:
  explicit QtPlatformBridge(ConnectivitySettings connectivity = ConnectivitySettings::builtIn(),
                            QObject* parent = nullptr);
  ~QtPlatformBridge() override;

  std::optional<VersionInfo> packageInfo() const override;
  void setClipboardText(const QString& text) override;
  void openUrl(const QUrl& url, std::function<void(const Reason& why)> failed) override;
  void haptic(HapticKind) override {}
  void exitApplication(int code) override;
  QString tunnelProgram() const override;
  void startConnectivityMonitor() override;
  void stopConnectivityMonitor() override;

 private:
  void onPath(const nw::Path& path);

  ConnectivitySettings connectivity_;
  std::unique_ptr<nw::PathMonitor> monitor_;
  std::optional<nw::Path> last_path_;
  int generation_ = 0;  // of the running monitor; touched on this thread only
};

}  // namespace vorn::ui
