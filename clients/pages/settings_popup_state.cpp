/*
 * Backs the settings page: cluster and routing switches, the device identifier, and log
 * collection, all read and written through the shared UI core. Two UserState signals are forwarded
 * so the NOTIFY properties refresh. dispose cuts those links and marks the page unmounted, so
 * callbacks that finish later emit nothing to QML. A routing change restarts a connected tunnel
 * after a bounded wait for it to stop. Waits go through DisconnectWaiter with the limits in
 * SettingsTimings.
 */
#include "pages/settings_popup_state.h"

#include <QPointer>

#include "pages/core/api_facade.h"
#include "pages/core/clock.h"
#include "pages/core/config_generator.h"
#include "pages/core/platform_bridge.h"
#include "pages/core/settings_store.h"
#include "pages/core/ui_log.h"
#include "pages/core/user_state.h"
#include "pages/core/vpn_control.h"
#include "pages/failed_attempt_watcher.h"
#include "src/utils/tr.h"

namespace vorn::ui {
namespace {

const QString kTag = QStringLiteral("UI");

}  // namespace

// A 12-character id keeps 4, masks 4 and keeps 4. A 40-character id is capped at 20 asterisks, 28
// characters in all. Ids of up to 8 characters become asterisks of the same length, and an empty
// id stays empty.
QString maskSecureId(const QString& id) {
  const qsizetype n = id.size();
  if (n < 9) return QString(n, QLatin1Char('*'));
  return id.left(4) + QString(std::min<qsizetype>(n - 8, 20), QLatin1Char('*')) + id.right(4);
}

SettingsPopupViewState::SettingsPopupViewState(UiCore& core, SettingsTimings timings, QObject* parent)
    : QObject(parent), core_(core), timings_(timings), waiter_(core.vpn) {
  const auto& config = core_.api.config();
  // Decided once at construction: the routing choice shows only if a config is already there with
  // country code "CN". The property is CONSTANT, so a later config does not change it.
  show_smart_routing_ = config && config->country_code() == "CN";
  // The connection handles are kept so dispose can cut exactly these two links.
  subscriptions_ = {
      connect(&core_.user, &UserState::clusterEnabledChanged, this, &SettingsPopupViewState::clusterEnabledChanged),
      connect(&core_.user, &UserState::smartCnVpnModeChanged, this, &SettingsPopupViewState::smartModeChanged),
  };
}

// dispose may already have run from QML; a second call finds no connections and only clears
// mounted_ again.
SettingsPopupViewState::~SettingsPopupViewState() { dispose(); }

void SettingsPopupViewState::dispose() {
  // Cleared first so that pending copy and log-collection callbacks stop emitting once the page is
  // closed.
  mounted_ = false;
  for (const auto& c : subscriptions_) disconnect(c);
  subscriptions_.clear();
}

void SettingsPopupViewState::log(const QString& message) { core_.log.i(message, kTag); }

bool SettingsPopupViewState::clusterEnabled() const { return core_.user.clusterEnabled(); }
bool SettingsPopupViewState::smartMode() const { return core_.user.smartCnVpnMode(); }
QString SettingsPopupViewState::secureId() const { return core_.user.secureId(); }

bool SettingsPopupViewState::logCollectionPersisted() const {
  return core_.storage.readBool(QString::fromLatin1(SettingsStore::kLogCollectionEnabled)).value_or(false);
}

QString SettingsPopupViewState::versionText() const {
  const auto info = core_.platform.packageInfo();
  if (!info) return {};
  return core_.tr.t(QStringLiteral("settings_version"),
                    QVariantMap{{"version", info->version}, {"buildNumber", info->buildNumber}});
}

void SettingsPopupViewState::setClusterEnabled(bool enabled) { core_.user.setClusterEnabled(enabled); }

// Only a switch from global to smart writes the setting. A connected tunnel is restarted so its
// configuration is generated again under the new mode.
void SettingsPopupViewState::onSmartModePressed() {
  const bool smart = core_.user.smartCnVpnMode();
  log(QStringLiteral("当前路由模式: ") + (smart ? QStringLiteral("智能路由") : QStringLiteral("全局路由")));
  if (smart) {
    log(QStringLiteral("已经是智能路由模式，无需切换"));
    return;
  }
  log(QStringLiteral("点击智能路由按钮"));
  log(QStringLiteral("切换到智能路由模式"));
  core_.user.setSmartCnVpnMode(true);
  if (core_.vpn.vpnStatus() == VpnStatus::connected) reconnectVpn();
}

// Mirrors onSmartModePressed: only smart to global writes, and only a connected tunnel is
// restarted.
void SettingsPopupViewState::onGlobalModePressed() {
  if (!core_.user.smartCnVpnMode()) {
    log(QStringLiteral("已经是全局路由模式，无需切换"));
    return;
  }
  log(QStringLiteral("点击全局路由按钮"));
  log(QStringLiteral("切换到全局路由模式"));
  core_.user.setSmartCnVpnMode(false);
  if (core_.vpn.vpnStatus() == VpnStatus::connected) reconnectVpn();
}

void SettingsPopupViewState::reconnectVpn() {
  log(QStringLiteral("准备重连 VPN (模式切换)"));
  // Checked again because this method is public and may be called directly while the tunnel is not
  // connected.
  if (core_.vpn.vpnStatus() != VpnStatus::connected) {
    log(QStringLiteral("VPN 未连接，模式切换无需重连"));
    return;
  }
  log(QStringLiteral("当前 VPN 已连接，开始断开连接"));
  // Toggling with no configuration while connected is the stop; the wait below follows the status
  // until it reads disconnected.
  core_.vpn.toggleVpn(std::nullopt);
  log(QStringLiteral("等待断开完成"));
  // Bounded by the home screen's limit: a tunnel that never stops leaves the status showing
  // the truth instead of a reconnect that waits for ever.
  waiter_.wait(timings_.disconnectWaitLimit, [this](bool disconnected) {
    // On timeout nothing is restarted, and the new mode stays saved for the next connect.
    if (!disconnected) {
      core_.log.w(QStringLiteral("等待断开超时：%1 毫秒后 VPN 仍为 %2，放弃以新模式重连")
                      .arg(timings_.disconnectWaitLimit.count())
                      .arg(toString(core_.vpn.vpnStatus())),
                  kTag);
      return;
    }
    log(QStringLiteral("VPN 已断开连接"));
    // The home screen's dialog says why the stop failed; a connect would fail on the same
    // cause and say it again.
    if (const VpnError ended = core_.vpn.vpnError(); endedWithFailure(ended)) {
      core_.log.w(QStringLiteral("断开时出错 (%1)，不以新模式重连").arg(*ended.type), kTag);
      return;
    }
    // The node is read after the stop, so a node picked during the wait is the one reconnected.
    const NodeWithReason current = core_.user.currentNodeWithReason();
    if (!current.node) {
      core_.log.w(QStringLiteral("没有可用的节点进行模式切换重连"), kTag);
      return;
    }
    log(QStringLiteral("开始重新连接到节点: %1 (应用新模式)").arg(current.name()));
    // This second toggle carries a configuration, so unlike the first one it is a start.
    core_.generator.generateVpnConfig(*current.node, this, [this](QJsonObject config) { core_.vpn.toggleVpn(config); });
  });
}

// The full, unmasked id is copied; only the signal depends on the page still being mounted.
void SettingsPopupViewState::copyDeviceId() {
  core_.platform.setClipboardText(secureId());
  core_.platform.haptic(HapticKind::light);
  if (mounted_) emit deviceIdCopied();
}

void SettingsPopupViewState::onVersionTap() {
  // Once persisted, taps do nothing; nothing here switches collection off.
  if (logCollectionPersisted()) return;
  const QDateTime now = core_.clock.now();
  // The gap is measured in whole seconds, with a limit of 3. Taps 3.9 s apart keep counting (3999
  // / 1000 = 3, not above 3), while taps 4.0 s apart reset the count.
  if (last_version_tap_ && last_version_tap_->msecsTo(now) / 1000 > timings_.versionTapGapSeconds) version_taps_ = 0;
  last_version_tap_ = now;
  // The pre-increment makes the fifth counted tap the first to exceed 4; the count restarts so a
  // later run needs five more.
  if (++version_taps_ > 4) {
    version_taps_ = 0;
    activateLogCollection();
  }
}

void SettingsPopupViewState::activateLogCollection() {
  core_.storage.writeBool(QString::fromLatin1(SettingsStore::kLogCollectionEnabled), true,
                          [self = QPointer<SettingsPopupViewState>(this), &core = core_](Result<void, QString>) {
                            // self becomes null if the page is deleted during the write or the
                            // enabling, and mounted_ covers a page disposed but still alive. The
                            // log line is written in either case.
                            core.log.enableLogCollection([self, &core](bool) {
                              core.log.i(QStringLiteral("Log collection activated and persisted"), QStringLiteral("DIAG"));
                              if (!self || !self->mounted_) return;
                              emit self->logCollectionPersistedChanged();
                              emit self->restartRequired();
                            });
                          });
}

void SettingsPopupViewState::restartNow() {
  const VpnStatus status = core_.vpn.vpnStatus();
  // A stop is requested for every status where a tunnel is up or changing, including one still
  // connecting.
  if (status == VpnStatus::connected || status == VpnStatus::connecting || status == VpnStatus::disconnecting) {
    core_.vpn.toggleVpn(std::nullopt);
  }
  // The process ends whether or not the tunnel stopped in time; the wait belongs to the
  // platform bridge, so closing the page meanwhile does not cancel it.
  auto* waiter = new DisconnectWaiter(core_.vpn, &core_.platform);
  // The callback ignores whether the tunnel stopped. It schedules the waiter's deletion and exits
  // with code 0 after at most restartWaitLimit (5000 ms by default).
  waiter->wait(timings_.restartWaitLimit, [waiter, &platform = core_.platform](bool) {
    waiter->deleteLater();
    platform.exitApplication(0);
  });
}

}  // namespace vorn::ui
