// The small fakes of the UI core: settings store, logger, clock, configuration generator,
// update checker and platform bridge. Each records what the screens asked of it; answers
// come in a later event, as the real services' do.
#pragma once

#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QPointer>
#include <QStringList>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "pages/core/clock.h"
#include "pages/core/config_generator.h"
#include "pages/core/platform_bridge.h"
#include "pages/core/settings_store.h"
#include "pages/core/ui_log.h"
#include "pages/core/update_service.h"

namespace vorn::ui {
class UserState;
}

namespace vorn::ui::testing {

class FakeSettingsStore final : public SettingsStore {
 public:
  std::optional<bool> readBool(const QString& key) const override;
  void writeBool(const QString& key, bool value, std::function<void(Result<void, QString>)> done) override;

  QHash<QString, bool> values;
};

struct LoggedLine {
  QString level;  // "I", "W", "E"
  QString tag;
  QString message;
};

class RecordingLog final : public UiLog {
 public:
  void i(const QString& message, const QString& tag) override { lines.push_back({QStringLiteral("I"), tag, message}); }
  void w(const QString& message, const QString& tag) override { lines.push_back({QStringLiteral("W"), tag, message}); }
  void e(const QString& message, const QString& tag) override { lines.push_back({QStringLiteral("E"), tag, message}); }
  void enableLogCollection(std::function<void(bool)> done) override;

  bool has(const QString& message) const { return count(message) > 0; }
  int count(const QString& message) const;
  // Messages that start with `prefix`, in order.
  QStringList starting(const QString& prefix) const;
  int collectionEnabled = 0;
  std::vector<LoggedLine> lines;
};

class FakeClock final : public Clock {
 public:
  QDateTime now() const override { return now_; }
  void set(const QDateTime& now) { now_ = now; }
  void advance(std::chrono::milliseconds by) { now_ = now_.addMSecs(by.count()); }

 private:
  QDateTime now_ = QDateTime(QDate(2024, 5, 17), QTime(9, 41), Qt::UTC);
};

// A configuration with the node's address and the routing mode, in the next event (or held
// until `release` while `hold` is set).
class FakeConfigGenerator final : public ConfigGenerator {
 public:
  explicit FakeConfigGenerator(const UserState& user) : user_(user) {}
  void generateVpnConfig(const vorn::VpnNode& node, QObject* context, std::function<void(QJsonObject)> done) override;

  bool hold = false;
  void release();
  QStringList generatedFor;  // node codes

 private:
  struct Pending {
    QPointer<QObject> context;
    std::function<void()> run;
  };
  const UserState& user_;
  std::deque<Pending> held_;
};

class FakeUpdateService final : public UpdateService {
 public:
  void checkUpdate(int limit, QObject* context, std::function<void(UpdateCheckResult)> done) override;
  void doUpdate(const UpdateInfo& info, QObject* context, std::function<void(double)> progress,
                std::function<void(Result<void, UpdateFailure>)> done) override;
  QUrl downloadPage() const override { return QUrl(QStringLiteral("https://vornvpn.example/download")); }

  // Lookups answer with these results in order (then "not reached" with every attempt used).
  std::deque<UpdateCheckResult> checkResults;
  std::vector<int> checkLimits;
  // Downloads report these fractions, then the outcome; with `holdDownload` they stop
  // after the fractions until `finishDownload`.
  std::vector<double> downloadProgress;
  Result<void, QString> downloadOutcome;
  // When set, the download ends with this failure instead of the outcome above.
  std::optional<UpdateFailure> downloadFailure;
  bool holdDownload = false;
  void finishDownload();
  std::vector<UpdateInfo> downloads;

 private:
  std::function<void()> pending_finish_;
};

class FakePlatformBridge final : public PlatformBridge {
  Q_OBJECT

 public:
  using PlatformBridge::PlatformBridge;

  std::optional<VersionInfo> packageInfo() const override { return package; }
  void setClipboardText(const QString& text) override { clipboard = text; }
  void openUrl(const QUrl& url, std::function<void(const Reason& why)> failed) override;
  void haptic(HapticKind kind) override { haptics.append(kind == HapticKind::medium ? "medium" : "light"); }
  void exitApplication(int code) override { exitCodes.append(code); }
  QString tunnelProgram() const override { return tunnel; }
  void startConnectivityMonitor() override;
  void stopConnectivityMonitor() override { monitoring = false; }

  // A connectivity event, as the platform reports it.
  void reportConnectivity(const QList<ConnectionKind>& kinds);

  std::optional<VersionInfo> package = VersionInfo{QStringLiteral("1.4.2"), QStringLiteral("57")};
  QString clipboard;
  bool canOpenUrls = true;
  QList<QUrl> opened;
  QStringList haptics;
  QList<int> exitCodes;
  // As an install in /opt/vornvpn has it.
  QString tunnel = QStringLiteral("/opt/vornvpn/vornvpn-tunnel");
  bool monitoring = false;
  QList<ConnectionKind> connectivity{ConnectionKind::wifi};
};

}  // namespace vorn::ui::testing
