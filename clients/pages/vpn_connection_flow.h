// The home screen's connection logic: a tap on the connect button or a node the user picked
// becomes a connect, disconnect or reconnect through VPN control; every connect and
// disconnect is reported to the local service with the node; attempts are written to the
// analytics log; a failed attempt shows its error dialog, and so does a connected tunnel that
// stopped with an error. One failure shows one dialog: a reconnect whose stop ended with an
// error (which its dialog says) does not go on to connect, where it would fail on the same
// cause.
//
// Closing the window is a stop the user asked for, and its end is shown as any other: the
// application is held until the tunnel has stopped, and when that failed, until the user has
// closed the dialog that says why.
#pragma once

#include <QObject>
#include <QTimer>
#include <functional>
#include <optional>

#include "pages/core/ui_core.h"
#include "pages/core/ui_log.h"
#include "pages/core/vpn_control.h"
#include "pages/disconnect_waiter.h"
#include "pages/error_dialogs.h"
#include "pages/failed_attempt_watcher.h"
#include "pages/home_timings.h"
#include "src/node_with_reason.h"

namespace vorn::ui {

class VpnConnectionFlow : public QObject {
  Q_OBJECT

 public:
  struct Screen {
    std::function<void()> showLocationSelector;
    std::function<void(ErrorDialogConfig)> showDialog;
    std::function<void()> openSupport;
  };

  VpnConnectionFlow(UiCore& core, HomeTimings timings, Screen screen, QObject* parent = nullptr);

  bool busy() const { return busy_; }

  // The connect button's tap handler.
  void handleVpnToggle();
  // Disconnects when needed, waits for the tunnel to stop (at most the wait limit), then
  // connects to `node` unless the stop ended with an error; `done` runs at the end whichever
  // way it ended.
  void reconnectVpn(const vorn::VpnNode& node, std::function<void()> done);

  struct QuitHooks {
    // A dialog says why the tunnel's end failed: the process is to end with status 1.
    std::function<void()> failureShown;
    // The process may end now.
    std::function<void()> end;
  };
  // The window is being closed. False when nothing holds it (no tunnel, or a quit already
  // under way: a second close ends the application at once). Otherwise the tunnel is stopped
  // (one still connecting once it has connected) and `end` runs when it has stopped cleanly,
  // when the user has pressed a button of the dialog that says why it did not, or at the
  // quit's limit if it never reports its end. The dialog's support button keeps the
  // application open instead: the quit is over, and the failure stays shown.
  bool holdQuit(QuitHooks hooks);
  bool quitting() const { return quit_.has_value(); }

  // Installed after the home screen's first frame, in this order; each runs once at once.
  void setupNodeChangeEffect();
  void setupVpnStatusWatcher();
  void setupVpnErrorWatcher();

  // The screen is gone: timers stop, watchers go, nothing is shown any more.
  void dispose();

 signals:
  void busyChanged();

 private:
  void setBusy(bool busy);
  void releaseBusySoon();
  void connectTo(const vorn::VpnNode& node, std::function<void()> done);
  void waitForDisconnection(std::function<void(bool)> done);
  void onNodeChange();
  void onStatusWatch();
  void onConnectAttemptTimeout();
  void onFailedAttempt(const VpnError& error);
  void onDroppedConnection(const VpnError& error, bool stopAsked);
  void showUnifiedErrorDialog(const QString& errorType, const std::optional<QString>& errorDetail);
  // Every dialog of the flow goes through here; during a quit its buttons settle the quit.
  void present(ErrorDialogConfig config);
  void onQuitStatus();
  void endQuit();
  void leaveQuit();
  void log(const QString& message);
  void analytics(const QString& name, const EventParameters& parameters);
  EventParameters nodeParameters() const;

  UiCore& core_;
  HomeTimings timings_;
  Screen screen_;
  bool mounted_ = true;
  bool busy_ = false;
  QTimer busy_release_;
  QTimer connect_attempt_;
  std::optional<VpnStatus> previous_status_;
  std::optional<NodeWithReason> last_node_seen_;
  DisconnectWaiter waiter_;
  FailedAttemptWatcher attempts_;
  QList<QMetaObject::Connection> watchers_;
  struct Quit {
    QuitHooks hooks;
    bool dialogShown = false;
    QMetaObject::Connection watch;
  };
  std::optional<Quit> quit_;
  QTimer quit_limit_;
};

// The first node of the first country that has one, countries walked by key: the node list's
// map has no order of its own.
std::optional<vorn::VpnNode> firstNode(const std::optional<vorn::VpnNodesResponse>& nodes);

}  // namespace vorn::ui
