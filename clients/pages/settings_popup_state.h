// The settings page's logic: cluster switch, smart/global routing (with a reconnect of a
// running tunnel), the masked device identifier and its copy, the version line whose fifth
// quick press switches log collection on for good, and the restart that follows.
#pragma once

#include <QDateTime>
#include <QObject>
#include <chrono>
#include <optional>

#include "pages/core/ui_core.h"
#include "pages/disconnect_waiter.h"

namespace vorn::ui {

struct SettingsTimings {
  using ms = std::chrono::milliseconds;
  ms disconnectWaitLimit{10000};  // the routing reconnect: the home screen's limit
  ms restartWaitLimit{5000};      // "restart now": at most this long for the tunnel to stop
  int versionTapGapSeconds = 3;   // whole seconds between presses above this start the count again
};

// "****" for fewer than 9 characters, else the first 4, min(n − 8, 20) asterisks, the last 4.
QString maskSecureId(const QString& id);

class SettingsPopupViewState : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool clusterEnabled READ clusterEnabled NOTIFY clusterEnabledChanged)
  Q_PROPERTY(bool showSmartRouting READ shouldShowSmartRouting CONSTANT)
  Q_PROPERTY(bool smartMode READ smartMode NOTIFY smartModeChanged)
  Q_PROPERTY(QString maskedSecureId READ maskedSecureId CONSTANT)
  Q_PROPERTY(QString secureId READ secureId CONSTANT)
  Q_PROPERTY(bool logCollectionPersisted READ logCollectionPersisted NOTIFY logCollectionPersistedChanged)
  Q_PROPERTY(QString versionText READ versionText CONSTANT)

 public:
  SettingsPopupViewState(UiCore& core, SettingsTimings timings = {}, QObject* parent = nullptr);
  ~SettingsPopupViewState() override;

  bool clusterEnabled() const;
  bool shouldShowSmartRouting() const { return show_smart_routing_; }
  bool smartMode() const;
  QString secureId() const;
  QString maskedSecureId() const { return maskSecureId(secureId()); }
  bool logCollectionPersisted() const;
  // Empty until the package information is available.
  QString versionText() const;

  Q_INVOKABLE void setClusterEnabled(bool enabled);
  Q_INVOKABLE void onSmartModePressed();
  Q_INVOKABLE void onGlobalModePressed();
  Q_INVOKABLE void copyDeviceId();
  Q_INVOKABLE void onVersionTap();
  Q_INVOKABLE void restartNow();
  Q_INVOKABLE void dispose();

  void reconnectVpn();

 signals:
  void clusterEnabledChanged();
  void smartModeChanged();
  void logCollectionPersistedChanged();
  void deviceIdCopied();
  void restartRequired();

 private:
  void activateLogCollection();
  void log(const QString& message);

  UiCore& core_;
  SettingsTimings timings_;
  bool mounted_ = true;
  bool show_smart_routing_ = false;
  int version_taps_ = 0;
  std::optional<QDateTime> last_version_tap_;
  DisconnectWaiter waiter_;
  QList<QMetaObject::Connection> subscriptions_;
};

}  // namespace vorn::ui
