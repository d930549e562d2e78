#include "pages/vpn_home_page_state.h"

#include <algorithm>
#include <limits>

#include "pages/core/api_facade.h"
#include "pages/core/platform_bridge.h"
#include "pages/core/ui_log.h"
#include "pages/core/user_state.h"
#include "src/utils/node_list.h"
#include "src/utils/node_name_localizer.h"
#include "src/utils/tr.h"

namespace vorn::ui {
namespace {

const QString kTag = QStringLiteral("UI");
const QString kUpdateTag = QStringLiteral("UPDATE");

// Two 64-bit counts added without overflow and taken as an int.
int unreadSum(qint64 a, qint64 b) {
  qint64 sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) sum = a > 0 ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min();
  return static_cast<int>(std::clamp<qint64>(sum, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

}  // namespace

QString spinnerFrame(int index) {
  static const char16_t* const kFrames[] = {u"⠋", u"⠙", u"⠹", u"⠸", u"⠼", u"⠴", u"⠦", u"⠧", u"⠇", u"⠏"};
  return QString::fromUtf16(kFrames[((index % 10) + 10) % 10]);
}

VpnHomePageState::VpnHomePageState(UiCore& core, HomeTimings timings, QObject* parent)
    : QObject(parent),
      core_(core),
      timings_(timings),
      flow_(core, timings,
            {[this] { showLocationSelector(); }, [this](ErrorDialogConfig config) { showDialog(std::move(config)); },
             [this] { openSupport(); }}),
      update_(core, [this](ErrorDialogConfig config) { showDialog(std::move(config)); }) {
  connect(&flow_, &VpnConnectionFlow::busyChanged, this, &VpnHomePageState::busyChanged);
  title_tap_reset_.setSingleShot(true);
  connect(&title_tap_reset_, &QTimer::timeout, this, [this] { title_taps_ = 0; });
  connect(&spinner_, &QTimer::timeout, this, [this] {
    spinner_frame_ = (spinner_frame_ + 1) % 10;
    emit serverSectionChanged();
  });
  connectivity_debounce_.setSingleShot(true);
  connect(&connectivity_debounce_, &QTimer::timeout, this, [this] {
    core_.api.notifyNetworkChange();
    core_.api.onForeground();
  });
  update_timer_.setSingleShot(true);
  connect(&update_timer_, &QTimer::timeout, this, [this] {
    if (mounted_ && !update_completed_ && !update_in_progress_) checkForUpdate(update_reason_);
  });
}

VpnHomePageState::~VpnHomePageState() { dispose(); }

VpnStatus VpnHomePageState::vpnStatus() const { return core_.vpn.vpnStatus(); }

QString VpnHomePageState::vpnStatusName() const { return toString(vpnStatus()).mid(10); }

QString VpnHomePageState::statusText() const {
  switch (vpnStatus()) {
    case VpnStatus::disconnected: return core_.tr.t(QStringLiteral("tapToConnect"));
    case VpnStatus::connecting: return core_.tr.t(QStringLiteral("isConnecting"));
    case VpnStatus::connected: return core_.tr.t(QStringLiteral("isConnected"));
    case VpnStatus::disconnecting: return core_.tr.t(QStringLiteral("isDisconnecting"));
  }
  return {};
}

QColor VpnHomePageState::statusColor() const {
  switch (vpnStatus()) {
    case VpnStatus::disconnected: return QColor::fromRgba(0xFFC3CCCE);
    case VpnStatus::connected: return QColor::fromRgba(0xFF08CFBB);
    case VpnStatus::connecting:
    case VpnStatus::disconnecting: return QColor::fromRgba(0xFFA6B1B6);
  }
  return {};
}

QString VpnHomePageState::badgeText() const {
  if (unread_count_ < 1) return {};
  return unread_count_ >= 100 ? QStringLiteral("99+") : QString::number(unread_count_);
}

VpnHomePageState::StarKind VpnHomePageState::starKind() const {
  const NodeWithReason current = core_.user.currentNodeWithReason();
  if (!current.node) return StarKind::none;
  return core_.user.isNodeFavorite(current.code()) ? StarKind::favorite : StarKind::notFavorite;
}

QString VpnHomePageState::starKindName() const {
  switch (starKind()) {
    case StarKind::none: return QStringLiteral("none");
    case StarKind::favorite: return QStringLiteral("favorite");
    case StarKind::notFavorite: return QStringLiteral("notFavorite");
  }
  return {};
}

QString VpnHomePageState::nodeLine() const {
  if (core_.user.fastestMode()) return core_.tr.t(QStringLiteral("vpn_fastestMode"));
  const NodeWithReason current = core_.user.currentNodeWithReason();
  if (!current.node) return core_.tr.t(QStringLiteral("selectServer"));
  return core_.names.localizedName(*current.node);
}

int VpnHomePageState::serverCount() const {
  const auto& nodes = core_.api.nodes();
  if (!nodes) return 0;
  int count = 0;
  for (const auto& [key, country] : nodes->nodes_by_country()) count += country.nodes_size();
  return count;
}

QString VpnHomePageState::serversLine() const {
  const int count = serverCount();
  if (count > 0) return core_.tr.t(QStringLiteral("serversAvailable"), QVariantMap{{"serverCount", count}});
  return core_.tr.t(QStringLiteral("allocatingServers"), QVariantMap{{"animation", spinnerFrame(spinner_frame_)}});
}

void VpnHomePageState::initState() {
  if (mounted_ || disposed_) return;
  mounted_ = true;
  subscriptions_ = {
      connect(&core_.platform, &PlatformBridge::resumed, this, &VpnHomePageState::onResumed),
      connect(&core_.platform, &PlatformBridge::paused, this, &VpnHomePageState::onPaused),
      connect(&core_.platform, &PlatformBridge::detached, this, &VpnHomePageState::onDetached),
      connect(&core_.vpn, &VpnControl::vpnStatusChanged, this, &VpnHomePageState::vpnStatusChanged),
      connect(&core_.user, &UserState::currentNodeWithReasonChanged, this, &VpnHomePageState::serverSectionChanged),
      connect(&core_.user, &UserState::fastestModeChanged, this, &VpnHomePageState::serverSectionChanged),
      connect(&core_.user, &UserState::favoriteNodesChanged, this, &VpnHomePageState::serverSectionChanged),
      connect(&core_.api, &ApiFacade::nodesChanged, this, &VpnHomePageState::onNodesChanged),
  };
  logEvent(core_.log, QStringLiteral("app_started"));
  developer_mode_ = true;
  emit developerModeChanged();
  startPingAnimation();
  scheduleUpdateCheck(timings_.startupUpdateCheck, QStringLiteral("startup"));
  fetchChatUnreadCount();
  subscriptions_.append(connect(&core_.api, &ApiFacade::chatPush, this, &VpnHomePageState::fetchChatUnreadCount));
  setupConnectivityMonitor();
  // The spinner stops for good once a node list with nodes is there.
  onNodesChanged();
}

void VpnHomePageState::firstFrameDrawn() {
  if (!mounted_ || watchers_installed_) return;
  watchers_installed_ = true;
  flow_.setupNodeChangeEffect();
  flow_.setupVpnStatusWatcher();
  flow_.setupVpnErrorWatcher();
}

void VpnHomePageState::dispose() {
  if (disposed_) return;
  disposed_ = true;
  mounted_ = false;
  for (const auto& c : subscriptions_) disconnect(c);
  subscriptions_.clear();
  stopPingAnimation();
  title_tap_reset_.stop();
  update_timer_.stop();
  connectivity_debounce_.stop();
  core_.platform.stopConnectivityMonitor();
  flow_.dispose();
  dialogs_.clear();
}

void VpnHomePageState::startPingAnimation() {
  spinner_.stop();
  spinner_.start(timings_.spinnerFrame);
}

void VpnHomePageState::stopPingAnimation() { spinner_.stop(); }

void VpnHomePageState::onNodesChanged() {
  if (serverCount() > 0) stopPingAnimation();
  emit serverSectionChanged();
}

void VpnHomePageState::onTitleTapped() {
  ++title_taps_;
  title_tap_reset_.start(timings_.titleTapReset);
  if (title_taps_ <= 4) return;
  title_taps_ = 0;
  title_tap_reset_.stop();
  if (!developer_mode_) {
    developer_mode_ = true;
    emit developerModeChanged();
  }
  core_.platform.haptic(HapticKind::medium);
  if (mounted_) showSnackBar(QStringLiteral("developerModeActivated"));
}

void VpnHomePageState::onStarTapped() {
  const NodeWithReason current = core_.user.currentNodeWithReason();
  if (!current.node) return;
  const QString code = current.code();
  const bool wasFavorite = core_.user.isNodeFavorite(code);
  core_.user.toggleFavoriteNode(code);
  core_.platform.haptic(HapticKind::medium);
  if (mounted_) showSnackBar(wasFavorite ? QStringLiteral("removedFromFavorites") : QStringLiteral("addedToFavorites"));
}

void VpnHomePageState::showSnackBar(const QString& key) { emit snackBarRequested(core_.tr.t(key)); }

void VpnHomePageState::showLocationSelector() { emit locationsRequested(); }

void VpnHomePageState::showSettingsPopup() {
  if (developer_mode_) emit settingsRequested();
}

void VpnHomePageState::openSupport() { emit supportRequested(); }

void VpnHomePageState::showDialog(ErrorDialogConfig config) {
  if (!mounted_) return;
  const int id = next_dialog_id_++;
  const QVariantMap shown = config.toVariant(id);
  dialogs_.emplace(id, std::move(config));
  emit dialogRequested(shown);
}

void VpnHomePageState::runDialogAction(int dialogId, int index) {
  auto it = dialogs_.find(dialogId);
  if (it == dialogs_.end()) return;
  const ErrorDialogConfig config = std::move(it->second);
  dialogs_.erase(it);
  if (index < 0 || index >= static_cast<int>(config.actions.size())) return;
  if (const auto& action = config.actions[static_cast<std::size_t>(index)].action) action();
}

void VpnHomePageState::dialogClosed(int dialogId) { dialogs_.erase(dialogId); }

void VpnHomePageState::onResumed() {
  core_.api.onForeground();
  core_.api.sendStatisticsOnce();
  scheduleUpdateCheck(timings_.resumeUpdateCheck, QStringLiteral("resume"));
}

void VpnHomePageState::onPaused() { core_.api.sendStatisticsOnce(); }

void VpnHomePageState::onDetached() { core_.api.dispose(); }

void VpnHomePageState::setupConnectivityMonitor() {
  connectivity_first_seen_ = false;
  subscriptions_.append(
      connect(&core_.platform, &PlatformBridge::connectivityChanged, this, &VpnHomePageState::onConnectivity));
  core_.platform.startConnectivityMonitor();
}

void VpnHomePageState::onConnectivity(const QList<ConnectionKind>& kinds) {
  // The first report is the state when listening started, not a change.
  if (!connectivity_first_seen_) {
    connectivity_first_seen_ = true;
    return;
  }
  const bool connected = std::any_of(kinds.begin(), kinds.end(), [](ConnectionKind k) { return k != ConnectionKind::none; });
  if (connected) connectivity_debounce_.start(timings_.connectivityDebounce);
}

void VpnHomePageState::fetchChatUnreadCount() {
  // One fetch at a time and one waiting behind it: the reply that arrives last is always
  // that of the newest request.
  if (unread_in_flight_) {
    unread_queued_ = true;
    return;
  }
  unread_in_flight_ = true;
  core_.api.chatRegister(this, [this](Result<vorn::ChatRegisterResponse, ApiError> reply) {
    unread_in_flight_ = false;
    if (reply && reply->already_registered() && mounted_) {
      const int count = unreadSum(reply->private_unread_count(), reply->reply_unread_count());
      if (count != unread_count_) {
        unread_count_ = count;
        emit unreadCountChanged();
      }
    }
    if (unread_queued_ && mounted_) {
      unread_queued_ = false;
      fetchChatUnreadCount();
    }
  });
}

void VpnHomePageState::scheduleUpdateCheck(std::chrono::milliseconds delay, const QString& reason) {
  if (update_completed_ || update_in_progress_) return;
  if (update_attempts_ < timings_.updateAttemptsPerRun) {
    update_reason_ = reason;
    update_timer_.start(delay);
    return;
  }
  core_.log.i(QStringLiteral("跳过更新检查：已达到最大尝试次数 %1。触发原因: %2").arg(timings_.updateAttemptsPerRun).arg(reason),
              kUpdateTag);
}

void VpnHomePageState::checkForUpdate(const QString& reason) {
  if (update_in_progress_ || update_completed_) return;
  const int limit = timings_.updateAttemptsPerRun;
  const int remaining = limit - update_attempts_;
  if (remaining <= 0) {
    core_.log.i(QStringLiteral("不再检查更新：本次会话已耗尽最大尝试次数 %1。").arg(limit), kUpdateTag);
    return;
  }
  update_in_progress_ = true;
  core_.log.i(QStringLiteral("开始通过 HTTPS 检查更新，触发原因: %1，剩余最多尝试 %2 次").arg(reason).arg(remaining),
              kUpdateTag);
  core_.updates.checkUpdate(remaining, this, [this, limit](UpdateCheckResult result) {
    update_attempts_ += result.attemptsUsed;
    if (result.reachedServer) {
      update_completed_ = true;
      if (!result.info) {
        core_.log.i(QStringLiteral("当前已是最新版本，远端版本: %1").arg(result.remoteVersion.value_or(QStringLiteral("unknown"))),
                    kUpdateTag);
      } else {
        core_.log.i(QStringLiteral("发现新版本 %1，强制更新: %2")
                        .arg(result.info->version, result.info->forceUpdate ? QStringLiteral("true") : QStringLiteral("false")),
                    kUpdateTag);
      }
    } else if (update_attempts_ >= limit) {
      core_.log.w(QStringLiteral("检查更新已达到最大尝试次数 %1，本次会话不再重试。").arg(limit), kUpdateTag);
    }
    if (result.info && mounted_) {
      const UpdateInfo& info = *result.info;
      emit updateDialogRequested(QVariantMap{{"version", info.version},
                                             {"changelog", info.changelog},
                                             {"url", info.url},
                                             {"forceUpdate", info.forceUpdate}},
                                 !info.forceUpdate);
    }
    update_in_progress_ = false;
  });
}

}  // namespace vorn::ui
