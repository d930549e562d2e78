/*
 * Drives the home screen's connect button, node changes and quit-time disconnect against the VPN
 * control, and turns failed attempts and dropped tunnels into dialogs. handleVpnToggle and
 * onNodeChange set busy_ and connect, disconnect or reconnect through configs the generator
 * builds. onStatusWatch keeps previous_status_ to report status to the API, time connect attempts
 * and log analytics. holdQuit holds the window's close until the tunnel is down, a dialog's button
 * is pressed or quit_limit_ fires, and present rewires dialog buttons while that quit is held. The
 * setup methods connect the watchers; dispose disconnects them and stops every timer, after which
 * present shows nothing.
 */
#include "pages/vpn_connection_flow.h"

#include "pages/core/api_facade.h"
#include "pages/core/config_generator.h"
#include "pages/core/platform_bridge.h"
#include "pages/core/ui_log.h"
#include "pages/core/user_state.h"
#include "src/utils/node_list.h"
#include "src/utils/tr.h"

namespace vorn::ui {
namespace {

const QString kTag = QStringLiteral("UI");

QString nameOf(const vorn::VpnNode& node) { return QString::fromStdString(node.name()); }

QString orNull(const std::optional<QString>& text) { return text ? *text : QStringLiteral("null"); }

// Strips the "VpnStatus." prefix by its length, so "VpnStatus.connected" gives "connected".
QString statusName(VpnStatus status) { return toString(status).mid(QStringLiteral("VpnStatus.").size()); }

}  // namespace

// The first node of the first country with any nodes, in orderedCountries' order; nullopt when
// there is no list or every country is empty.
std::optional<vorn::VpnNode> firstNode(const std::optional<vorn::VpnNodesResponse>& nodes) {
  if (!nodes) return std::nullopt;
  for (const auto& [key, country] : orderedCountries(*nodes)) {
    if (country->nodes_size() > 0) return country->nodes(0);
  }
  return std::nullopt;
}

VpnConnectionFlow::VpnConnectionFlow(UiCore& core, HomeTimings timings, Screen screen, QObject* parent)
    : QObject(parent),
      core_(core),
      timings_(timings),
      screen_(std::move(screen)),
      waiter_(core.vpn),
      attempts_(
          core.vpn, [this](const VpnError& error) { onFailedAttempt(error); },
          [this](const VpnError& error, bool stopAsked) { onDroppedConnection(error, stopAsked); }) {
  busy_release_.setSingleShot(true);
  // The mounted_ check keeps a flow that has been disposed from changing busy_ or emitting.
  connect(&busy_release_, &QTimer::timeout, this, [this] {
    if (mounted_) setBusy(false);
  });
  connect_attempt_.setSingleShot(true);
  connect(&connect_attempt_, &QTimer::timeout, this, &VpnConnectionFlow::onConnectAttemptTimeout);
  quit_limit_.setSingleShot(true);
  // With a dialog up, the quit waits for the user's button instead; otherwise the application ends
  // even though the VPN has not reached disconnected.
  connect(&quit_limit_, &QTimer::timeout, this, [this] {
    if (!quit_ || quit_->dialogShown) return;
    core_.log.w(QStringLiteral("退出等待断开超时：%1 毫秒后 VPN 仍为 %2，直接退出")
                    .arg(timings_.quitStopLimit.count())
                    .arg(toString(core_.vpn.vpnStatus())),
                kTag);
    endQuit();
  });
}

void VpnConnectionFlow::setBusy(bool busy) {
  if (busy_ == busy) return;
  busy_ = busy;
  emit busyChanged();
}

void VpnConnectionFlow::releaseBusySoon() { busy_release_.start(timings_.busyRelease); }

void VpnConnectionFlow::log(const QString& message) { core_.log.i(message, kTag); }

void VpnConnectionFlow::analytics(const QString& name, const EventParameters& parameters) {
  logEvent(core_.log, name, parameters);
}

EventParameters VpnConnectionFlow::nodeParameters() const {
  const NodeWithReason current = core_.user.currentNodeWithReason();
  const QString code = current.hasNode() && !current.code().isEmpty() ? current.code() : QStringLiteral("unknown");
  const QString name = current.hasNode() && !current.name().isEmpty() ? current.name() : QStringLiteral("unknown");
  return {{QStringLiteral("node_code"), code}, {QStringLiteral("node_name"), name}};
}

// The checks run in this order: quitting, then a node (with none, the location selector opens
// whatever the status), then a steady status, then busy_.
void VpnConnectionFlow::handleVpnToggle() {
  if (quit_) {
    log(QStringLiteral("正在退出，忽略按钮点击"));
    return;
  }
  const VpnStatus status = core_.vpn.vpnStatus();
  std::optional<vorn::VpnNode> node = core_.user.currentNodeWithReason().node;
  // In fastest mode with no node chosen, the first node of the API's list is used.
  if (!node && core_.user.fastestMode()) node = firstNode(core_.api.nodes());
  if (!node) {
    screen_.showLocationSelector();
    return;
  }
  if (status != VpnStatus::connected && status != VpnStatus::disconnected) {
    log(QStringLiteral("VPN 状态 (%1) 不稳定，忽略按钮点击").arg(toString(status)));
    return;
  }
  if (busy_) {
    core_.log.w(QStringLiteral("正在处理连接状态变更，忽略本次按钮点击"), kTag);
    return;
  }
  // busy_ stays set until busyRelease after the toggle; for a connect the release is scheduled
  // only once the config exists, so busy_ also covers the config's generation.
  setBusy(true);
  if (status == VpnStatus::connected) {
    log(QStringLiteral("按钮点击：断开连接..."));
    core_.vpn.toggleVpn(std::nullopt);
    releaseBusySoon();
    return;
  }
  log(QStringLiteral("按钮点击：连接 (fastest=%1, 初始节点=%2)")
          .arg(core_.user.fastestMode() ? QStringLiteral("true") : QStringLiteral("false"), nameOf(*node)));
  const QString code = node->code().empty() ? QStringLiteral("unknown") : QString::fromStdString(node->code());
  const QString name = node->name().empty() ? QStringLiteral("unknown") : nameOf(*node);
  analytics(QStringLiteral("vpn_connect_attempt"), {{QStringLiteral("node_code"), code}, {QStringLiteral("node_name"), name}});
  core_.generator.generateVpnConfig(*node, this, [this](QJsonObject config) {
    core_.vpn.toggleVpn(config);
    releaseBusySoon();
  });
}

// `done` runs exactly once on each path, whether the quit began before the call or while the
// config was being generated.
void VpnConnectionFlow::connectTo(const vorn::VpnNode& node, std::function<void()> done) {
  // The application is ending: nothing more is started.
  if (quit_) {
    done();
    return;
  }
  core_.generator.generateVpnConfig(node, this, [this, done = std::move(done)](QJsonObject config) {
    // A quit that began while the config was generated starts no tunnel, but `done` still runs, so
    // the caller's busy_ is released.
    if (!quit_) core_.vpn.toggleVpn(config);
    done();
  });
}

void VpnConnectionFlow::reconnectVpn(const vorn::VpnNode& node, std::function<void()> done) {
  const QString name = nameOf(node);
  log(QStringLiteral("准备重连 VPN 到: %1 (Home)").arg(name));
  const VpnStatus status = core_.vpn.vpnStatus();
  // A VPN already disconnecting is waited for as well, instead of connecting over it.
  if (status == VpnStatus::connected || status == VpnStatus::disconnecting) {
    log(QStringLiteral("当前 VPN 状态为 %1，开始断开 (Home)...").arg(toString(status)));
    core_.vpn.toggleVpn(std::nullopt);
    // Mutable so that `done` can be moved on into connectTo.
    waitForDisconnection([this, node, name, done = std::move(done)](bool disconnected) mutable {
      if (!disconnected) {
        done();
        return;
      }
      // Its dialog says why; a connect now would fail on the same cause and say it again.
      if (const VpnError ended = core_.vpn.vpnError(); endedWithFailure(ended)) {
        core_.log.w(QStringLiteral("断开时出错 (%1)，不再连接到新节点: %2 (Home)").arg(*ended.type, name), kTag);
        done();
        return;
      }
      log(QStringLiteral("开始连接到目标节点: %1 (Home)").arg(name));
      connectTo(node, std::move(done));
    });
    return;
  }
  log(QStringLiteral("请求重连时 VPN 未连接 (%1)，跳过断开步骤 (Home)").arg(toString(status)));
  log(QStringLiteral("开始连接到目标节点: %1 (Home)").arg(name));
  connectTo(node, std::move(done));
}

// waiter_ reports true if the VPN reached disconnected within disconnectWaitLimit, and false
// otherwise.
void VpnConnectionFlow::waitForDisconnection(std::function<void(bool)> done) {
  log(QStringLiteral("等待断开完成 (Home)..."));
  waiter_.wait(timings_.disconnectWaitLimit, [this, done = std::move(done)](bool disconnected) {
    if (disconnected) {
      log(QStringLiteral("VPN 已成功断开连接 (Home)"));
    } else {
      core_.log.w(QStringLiteral("等待断开超时 (Home)：%1 毫秒后 VPN 仍为 %2，放弃连接新节点")
                      .arg(timings_.disconnectWaitLimit.count())
                      .arg(toString(core_.vpn.vpnStatus())),
                  kTag);
    }
    done(disconnected);
  });
}

// The first call records the current node as the last one seen, so only later changes act.
void VpnConnectionFlow::setupNodeChangeEffect() {
  watchers_.append(connect(&core_.user, &UserState::currentNodeWithReasonChanged, this, &VpnConnectionFlow::onNodeChange));
  onNodeChange();
}

void VpnConnectionFlow::onNodeChange() {
  const NodeWithReason current = core_.user.currentNodeWithReason();
  log(QStringLiteral("监测到节点变化 (Home): %1, 原因: %2")
          .arg(current.node ? nameOf(*current.node) : QStringLiteral("无"), toString(current.reason)));
  // A node that nodeEqualsIgnoringPing finds equal to the last one seen changes nothing.
  if (last_node_seen_ && nodeEqualsIgnoringPing(current.node, last_node_seen_->node)) {
    log(QStringLiteral("节点未发生实质性变化，忽略此次更新"));
    return;
  }
  // Recorded even when busy_ is set or the reason is not a user selection, so a selection ignored
  // while busy is not taken up when the same node is reported again.
  last_node_seen_ = current;
  // Only a user's selection connects; a node chosen for any other reason is just recorded.
  if (current.node && current.reason == NodeSelectionReason::userSelection && !busy_) {
    const vorn::VpnNode node = *current.node;
    const QString name = nameOf(node);
    log(QStringLiteral("用户主动选择了节点，触发连接/重连逻辑..."));
    setBusy(true);
    analytics(QStringLiteral("node_selected"), nodeParameters());
    const VpnStatus status = core_.vpn.vpnStatus();
    if (status == VpnStatus::connected || status == VpnStatus::disconnecting) {
      log(QStringLiteral("VPN 已连接/正在断开，执行重连到新节点: %1").arg(name));
      // Either path clears busy_ through `done`, whether the connect happened, was skipped or
      // timed out.
      reconnectVpn(node, [this] { setBusy(false); });
    } else {
      log(QStringLiteral("VPN 未连接 (%1)，直接连接到新节点: %2").arg(toString(status), name));
      connectTo(node, [this] { setBusy(false); });
    }
    return;
  }
  if (busy_) log(QStringLiteral("正在处理连接变更，忽略此次节点变化"));
}

// The node's change is watched too, so the API hears the new node's address while connected. The
// first call runs with no previous status, so it sends no network-change notice and starts no
// timer.
void VpnConnectionFlow::setupVpnStatusWatcher() {
  watchers_.append(connect(&core_.vpn, &VpnControl::vpnStatusChanged, this, &VpnConnectionFlow::onStatusWatch));
  watchers_.append(connect(&core_.user, &UserState::currentNodeWithReasonChanged, this, &VpnConnectionFlow::onStatusWatch));
  onStatusWatch();
}

void VpnConnectionFlow::onStatusWatch() {
  const VpnStatus current = core_.vpn.vpnStatus();
  const NodeWithReason node = core_.user.currentNodeWithReason();
  const VpnError error = core_.vpn.vpnError();
  log(QStringLiteral("VPN Status Watcher: Prev: %1, Curr: %2, Node: %3, ErrorType: %4")
          .arg(previous_status_ ? toString(*previous_status_) : QStringLiteral("null"), toString(current),
               node.node ? nameOf(*node.node) : QStringLiteral("null"), orNull(error.type)));
  if (current == VpnStatus::connected && node.node) {
    core_.api.updateVpnStatus(true, node.ip(), node.countryCode(), node.name());
  } else if (current == VpnStatus::disconnected) {
    core_.api.updateVpnStatus(false);
  }
  // Only a change into connected or disconnected is a network change; the first call, with no
  // previous status, is not.
  if (previous_status_ && current != *previous_status_ &&
      (current == VpnStatus::connected || current == VpnStatus::disconnected)) {
    core_.api.notifyNetworkChange();
  }
  if (previous_status_ == VpnStatus::connecting) {
    if (current == VpnStatus::connected) {
      connect_attempt_.stop();
      setBusy(false);
      analytics(QStringLiteral("vpn_connection_success"), nodeParameters());
    } else if (current == VpnStatus::disconnected && connect_attempt_.isActive()) {
      connect_attempt_.stop();
      setBusy(false);
      EventParameters parameters{
          {QStringLiteral("error_type"), error.type.value_or(QStringLiteral("unknown_during_quick_disconnect"))},
          {QStringLiteral("error_detail"), error.detail.value_or(QStringLiteral("no_detail_during_quick_disconnect"))}};
      parameters.append(nodeParameters());
      analytics(QStringLiteral("vpn_connection_failed"), parameters);
    }
  }
  // The attempt timer starts only on disconnected to connecting.
  if (previous_status_ == VpnStatus::disconnected && current == VpnStatus::connecting) {
    connect_attempt_.start(timings_.connectAttempt);
    log(QStringLiteral("Connection attempt timer started for %1").arg(node.node ? nameOf(*node.node) : QStringLiteral("null")));
  }
  // Covers every other way out of connecting, such as into disconnecting.
  if (previous_status_ == VpnStatus::connecting && current != VpnStatus::connecting && connect_attempt_.isActive()) {
    log(QStringLiteral("Cancelling connection timer due to status change from connecting to %1").arg(toString(current)));
    connect_attempt_.stop();
  }
  previous_status_ = current;
}

void VpnConnectionFlow::onConnectAttemptTimeout() {
  const VpnStatus status = core_.vpn.vpnStatus();
  // Logged only while still connecting or already disconnected; a connected or disconnecting VPN
  // logs nothing here.
  if (status != VpnStatus::connecting && status != VpnStatus::disconnected) return;
  const VpnError error = core_.vpn.vpnError();
  EventParameters parameters{{QStringLiteral("error_type"), error.type.value_or(QStringLiteral("timeout_unknown_type"))},
                             {QStringLiteral("error_detail"), error.detail.value_or(QStringLiteral("timeout_no_detail"))},
                             {QStringLiteral("final_status"), statusName(status)}};
  parameters.append(nodeParameters());
  analytics(QStringLiteral("vpn_connection_failed"), parameters);
}

void VpnConnectionFlow::setupVpnErrorWatcher() { attempts_.start(); }

void VpnConnectionFlow::onFailedAttempt(const VpnError& error) {
  const QString type = *error.type;
  const QString detail = orNull(error.detail);
  // "None" is ignored, "AdminRequired" shows its dialog even without a config,
  // "ServiceStopRequest" is silent, and any other type gets a dialog only once the API has a
  // config.
  if (type == QLatin1String("None")) return;
  if (type == QLatin1String("AdminRequired")) {
    core_.log.w(QStringLiteral("Admin Required Error Detected. Showing admin dialog."), kTag);
    present(adminRequiredDialog(core_.tr, screen_.openSupport));
    return;
  }
  if (type == QLatin1String("ServiceStopRequest")) {
    log(QStringLiteral("VPN service stopped by request, no failure dialog shown."));
    return;
  }
  if (core_.api.config()) {
    core_.log.w(QStringLiteral("VPN Error Detected: Type=%1, Detail=%2. Showing dialog.").arg(type, detail), kTag);
    showUnifiedErrorDialog(type, error.detail);
  } else {
    log(QStringLiteral("VPN Error Detected but conditions not met for dialog: Type=%1, Detail=%2").arg(type, detail));
  }
}

void VpnConnectionFlow::onDroppedConnection(const VpnError& error, bool stopAsked) {
  // A tunnel that ended without failure shows nothing; `stopAsked` picks the log wording and is
  // passed into the dialog.
  if (!endedWithFailure(error)) return;
  core_.log.w(QStringLiteral("VPN connection %1: Type=%2, Detail=%3. Showing dialog.")
                  .arg(stopAsked ? QStringLiteral("stopped with an error") : QStringLiteral("lost"), *error.type,
                       orNull(error.detail)),
              kTag);
  present(connectionLostDialog(core_.tr, error.detail, stopAsked, core_.platform.tunnelProgram(), screen_.openSupport));
}

void VpnConnectionFlow::showUnifiedErrorDialog(const QString& errorType, const std::optional<QString>& errorDetail) {
  present(connectionFailedDialog(core_.tr, errorType, errorDetail, screen_.openSupport));
}

void VpnConnectionFlow::present(ErrorDialogConfig config) {
  // Nothing is shown after dispose.
  if (!mounted_) return;
  if (quit_) {
    // The application ends when the user has read why: any button but the one with an action
    // of its own (contact support), which keeps it open.
    for (ErrorDialogAction& a : config.actions) {
      if (a.action) {
        a.action = [this, then = std::move(a.action)] {
          leaveQuit();
          then();
        };
      } else {
        a.action = [this] {
          log(QStringLiteral("对话框已关闭，退出"));
          endQuit();
        };
      }
    }
    // failureShown runs only for the first dialog of a quit. The quit limit is stopped, so the
    // window stays until the user presses a button.
    const bool first = !quit_->dialogShown;
    quit_->dialogShown = true;
    quit_limit_.stop();
    log(QStringLiteral("退出时 VPN 出错，等待用户关闭对话框后退出"));
    if (first && quit_->hooks.failureShown) quit_->hooks.failureShown();
  }
  screen_.showDialog(std::move(config));
}

// False when a quit is already held or the VPN is already disconnected, and nothing is held then;
// true means the close waits and hooks.end runs later.
bool VpnConnectionFlow::holdQuit(QuitHooks hooks) {
  if (quit_) return false;
  const VpnStatus status = core_.vpn.vpnStatus();
  if (status == VpnStatus::disconnected) return false;
  log(QStringLiteral("窗口关闭：VPN 为 %1，先断开再退出").arg(toString(status)));
  quit_.emplace();
  quit_->hooks = std::move(hooks);
  // Queued: a stop asked for inside a status change would change the status again before
  // every watcher has heard of the first; and a verdict on the tunnel's end, which the watcher
  // posted as it heard the change, has run by the time this looks at it.
  quit_->watch =
      connect(&core_.vpn, &VpnControl::vpnStatusChanged, this, &VpnConnectionFlow::onQuitStatus, Qt::QueuedConnection);
  quit_limit_.start(timings_.quitStopLimit);
  // A VPN that is connecting or disconnecting is not toggled here; onQuitStatus stops it once it
  // reaches connected.
  if (status == VpnStatus::connected) core_.vpn.toggleVpn(std::nullopt);
  return true;
}

void VpnConnectionFlow::onQuitStatus() {
  if (!quit_) return;
  switch (core_.vpn.vpnStatus()) {
    case VpnStatus::connected:
      // A start that was under way when the window closed.
      core_.vpn.toggleVpn(std::nullopt);
      return;
    case VpnStatus::disconnected:
      // With a dialog up, the quit waits for the user's button, which calls endQuit.
      if (quit_->dialogShown) return;
      log(QStringLiteral("VPN 已断开，退出"));
      endQuit();
      return;
    case VpnStatus::connecting:
    case VpnStatus::disconnecting:
      return;
  }
}

void VpnConnectionFlow::endQuit() {
  if (!quit_) return;
  // `end` is taken out first, because leaveQuit resets quit_ and its hooks with it; quit_ is empty
  // by the time `end` runs.
  auto end = std::move(quit_->hooks.end);
  leaveQuit();
  if (end) end();
}

// Also what the support button calls while quitting: the quit is dropped without its end hook, so
// the application stays open.
void VpnConnectionFlow::leaveQuit() {
  if (!quit_) return;
  disconnect(quit_->watch);
  quit_.reset();
  quit_limit_.stop();
}

// Afterwards present shows nothing and the busy release no longer clears busy_.
void VpnConnectionFlow::dispose() {
  mounted_ = false;
  for (const auto& c : watchers_) disconnect(c);
  watchers_.clear();
  attempts_.stop();
  waiter_.cancel();
  busy_release_.stop();
  connect_attempt_.stop();
  leaveQuit();
}

}  // namespace vorn::ui
