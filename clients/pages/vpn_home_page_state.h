// The state behind the home screen: what its parts show (status, server section, badge,
// settings button), the connection flow behind the connect button, the scheduled update
// checks, the application's lifecycle and connectivity changes, and the unread count of
// support messages. The screen's QML only lays this out and animates it.
#pragma once

#include <QColor>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariantMap>
#include <map>
#include <optional>

#include "pages/core/platform_bridge.h"
#include "pages/core/ui_core.h"
#include "pages/core/update_service.h"
#include "pages/core/vpn_control.h"
#include "pages/error_dialogs.h"
#include "pages/home_timings.h"
#include "pages/update_flow.h"
#include "pages/vpn_connection_flow.h"

namespace vorn::ui {

class VpnHomePageState : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool developerMode READ developerMode NOTIFY developerModeChanged)
  Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
  // "disconnected", "connecting", "connected", "disconnecting"
  Q_PROPERTY(QString vpnStatus READ vpnStatusName NOTIFY vpnStatusChanged)
  Q_PROPERTY(QString statusText READ statusText NOTIFY vpnStatusChanged)
  Q_PROPERTY(QColor statusColor READ statusColor NOTIFY vpnStatusChanged)
  Q_PROPERTY(int unreadCount READ unreadCount NOTIFY unreadCountChanged)
  Q_PROPERTY(QString badgeText READ badgeText NOTIFY unreadCountChanged)
  // "none" (no current node), "favorite", "notFavorite"
  Q_PROPERTY(QString starKind READ starKindName NOTIFY serverSectionChanged)
  Q_PROPERTY(QString nodeLine READ nodeLine NOTIFY serverSectionChanged)
  Q_PROPERTY(QString serversLine READ serversLine NOTIFY serverSectionChanged)
  Q_PROPERTY(int snackBarMs READ snackBarMs CONSTANT)
  Q_PROPERTY(vorn::ui::UpdateFlow* update READ update CONSTANT)

 public:
  enum class StarKind { none, favorite, notFavorite };

  VpnHomePageState(UiCore& core, HomeTimings timings = {}, QObject* parent = nullptr);
  ~VpnHomePageState() override;

  bool developerMode() const { return developer_mode_; }
  bool busy() const { return flow_.busy(); }
  VpnStatus vpnStatus() const;
  QString vpnStatusName() const;
  QString statusText() const;
  QColor statusColor() const;
  int unreadCount() const { return unread_count_; }
  QString badgeText() const;
  StarKind starKind() const;
  QString starKindName() const;
  QString nodeLine() const;
  QString serversLine() const;
  int snackBarMs() const { return static_cast<int>(timings_.snackBar.count()); }
  bool mounted() const { return mounted_; }
  VpnConnectionFlow& flow() { return flow_; }
  UpdateFlow* update() { return &update_; }
  const HomeTimings& timings() const { return timings_; }

  // The screen's life: built, first frame drawn, gone.
  Q_INVOKABLE void initState();
  Q_INVOKABLE void firstFrameDrawn();
  Q_INVOKABLE void dispose();

  Q_INVOKABLE void handleVpnToggle() { flow_.handleVpnToggle(); }
  Q_INVOKABLE void onTitleTapped();
  Q_INVOKABLE void onStarTapped();
  Q_INVOKABLE void showLocationSelector();
  Q_INVOKABLE void showSettingsPopup();
  Q_INVOKABLE void openSupport();
  Q_INVOKABLE void onSupportClosed() { fetchChatUnreadCount(); }
  // A dialog's button: the dialog has closed, then its action runs.
  Q_INVOKABLE void runDialogAction(int dialogId, int index);
  // A dialog closed without a button (a tap outside a dismissible one).
  Q_INVOKABLE void dialogClosed(int dialogId);

  void scheduleUpdateCheck(std::chrono::milliseconds delay, const QString& reason);
  void checkForUpdate(const QString& reason);
  void fetchChatUnreadCount();
  void showDialog(ErrorDialogConfig config);

 signals:
  void developerModeChanged();
  void busyChanged();
  void vpnStatusChanged();
  void unreadCountChanged();
  void serverSectionChanged();
  void snackBarRequested(const QString& text);
  void dialogRequested(const QVariantMap& dialog);
  void updateDialogRequested(const QVariantMap& info, bool dismissible);
  void locationsRequested();
  void settingsRequested();
  void supportRequested();

 private:
  void startPingAnimation();
  void stopPingAnimation();
  void setupConnectivityMonitor();
  void onConnectivity(const QList<ConnectionKind>& kinds);
  void onResumed();
  void onPaused();
  void onDetached();
  void onNodesChanged();
  int serverCount() const;
  void showSnackBar(const QString& key);

  UiCore& core_;
  HomeTimings timings_;
  VpnConnectionFlow flow_;
  UpdateFlow update_;
  bool mounted_ = false;
  bool disposed_ = false;
  bool watchers_installed_ = false;
  bool developer_mode_ = false;
  int title_taps_ = 0;
  QTimer title_tap_reset_;
  int spinner_frame_ = 0;
  QTimer spinner_;
  int unread_count_ = 0;
  bool unread_in_flight_ = false;
  bool unread_queued_ = false;
  bool connectivity_first_seen_ = false;
  QTimer connectivity_debounce_;
  QTimer update_timer_;
  QString update_reason_;
  bool update_in_progress_ = false;
  bool update_completed_ = false;
  int update_attempts_ = 0;
  int next_dialog_id_ = 1;
  std::map<int, ErrorDialogConfig> dialogs_;
  QList<QMetaObject::Connection> subscriptions_;
};

// The spinner's ten frames.
QString spinnerFrame(int index);

}  // namespace vorn::ui
