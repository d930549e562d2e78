// The small adapters between the screens' interfaces and the UI core's objects that are
// already in place: the settings store, the logger, the configuration generator, the wall
// clock and Qt's side of the platform.
#pragma once

#include <QPointer>

#include "pages/core/clock.h"
#include "pages/core/config_generator.h"
#include "pages/core/platform_bridge.h"
#include "pages/core/settings_store.h"
#include "pages/core/ui_log.h"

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

// Lifecycle from the application's state (active: resumed; inactive or hidden: paused) and
// its end (detached); the clipboard, the URL opener and the exit of the Qt application.
// Haptics have no counterpart on a desktop. Connectivity comes from the path monitor, which
// is not plugged in here: without it the monitor reports nothing.
class QtPlatformBridge final : public PlatformBridge {
  Q_OBJECT

 public:
  explicit QtPlatformBridge(QObject* parent = nullptr);

  std::optional<VersionInfo> packageInfo() const override;
  void setClipboardText(const QString& text) override;
  bool openUrl(const QUrl& url) override;
  void haptic(HapticKind) override {}
  void exitApplication(int code) override;
  void startConnectivityMonitor() override {}
  void stopConnectivityMonitor() override {}
};

}  // namespace vorn::ui
