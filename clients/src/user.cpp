/*
 * Keeps the user's settings, favourites and current node. The constructor restores the switches
 * and favourites from GlobalStorage, follows ApiState's config and node list, and starts reading
 * the node file on a worker. initialize then fetches or makes the secure id through PlatformUtils,
 * and only after that does it hand the user over and set the process-wide current pointer. Setters
 * emit their signal only on a real change but store the value either way. Node saves run on the
 * worker and only log failures.
 */
#include "src/user.h"

#include <QDateTime>
#include <QJsonArray>
#include <QUuid>

#include "services/platform_utils.h"
#include "src/utils/node_list.h"
#include "vorn_vpn_kit/src/api_state.h"
#include "vorn_vpn_kit/src/utils/global_storage.h"
#include "vorn_vpn_kit/src/utils/logger.h"
#include "vorn_vpn_kit/vpn_switches.h"

namespace vorn::ui {
namespace {

const QString kTag = QStringLiteral("USER");
// Set only in initialize's finish step and cleared by the destructor when it points at this user,
// so it is null until a user has finished initialising.
User* current_user = nullptr;

// Log form of a node: name, then code in parentheses, as in "Tokyo (JP1)".
QString nodeLabel(const vorn::VpnNode& node) {
  return QString::fromStdString(node.name()) + QStringLiteral(" (") + QString::fromStdString(node.code()) +
         QLatin1Char(')');
}

}  // namespace

QString maskedSecureId(const QString& id) {
  // Ids shorter than 8 characters are logged whole; "ABCDEF1234" is logged as "ABCDEF12...".
  return id.size() < 8 ? id : id.left(8) + QStringLiteral("...");
}

User* User::current() {
  return current_user;
}

Result<std::unique_ptr<User>, QString> User::create(UserServices services) {
  // Refuses to build a User over a store that is not open, since restoreSettings reads from it in
  // the constructor.
  if (!services.storage.isOpen()) return err(GlobalStorage::notInitializedMessage());
  return std::unique_ptr<User>(new User(std::move(services)));
}

User::User(UserServices services) : services_(std::move(services)), node_file_(services_.nodeFilePath) {
  restoreSettings();
  connect(&services_.api, &ApiState::configChanged, this, &User::onConfig);
  // Called once by hand so that a config already held at construction is applied.
  onConfig();
  // The node-list observer reads the current node whenever a list is held, so a restored
  // or picked node is compared with the held list at once.
  connect(&services_.api, &ApiState::nodesChanged, this, &User::onNodes);
  // Also runs on this object's own node changes, so a restored or picked node is checked against
  // any list already held.
  connect(this, &User::currentNodeWithReasonChanged, this, &User::onNodes);
  onNodes();
  // The read is started last, after the signals are connected, so the node it restores later
  // triggers onNodes.
  loadNodeFile();
}

User::~User() {
  if (current_user == this) current_user = nullptr;
}

void User::restoreSettings() {
  GlobalStorage& storage = services_.storage;
  // A stored choice wins; otherwise the config's value is used; with neither, the member keeps its
  // initial value.
  if (const auto smart = storage.readBool(QLatin1String(kSmartCnVpnModeKey))) {
    smart_cn_vpn_mode_ = *smart;
  } else if (const auto& config = services_.api.config()) {
    smart_cn_vpn_mode_ = config->smart_cn_vpn_mode();
  }
  group_by_regions_ = storage.readBool(QLatin1String(kGroupByRegionsKey)).value_or(false);
  // Defaults when nothing is stored: fastest mode and cluster on, region grouping off, no
  // favourites.
  fastest_mode_ = storage.readBool(QLatin1String(kFastestModeKey)).value_or(true);
  cluster_enabled_ = storage.readBool(QLatin1String(kClusterEnabledKey)).value_or(true);
  favorites_ = storage.readStringList(QLatin1String(kFavoritesKey)).value_or(QStringList());
}

void User::loadNodeFile() {
  // The blocking load runs on the worker with a copy of the file object; the outcome comes back to
  // the handler below.
  worker_.run(
      this, [file = node_file_] { return file.load(); },
      [this](NodeFileLoad load) {
        const QString& path = node_file_.path();
        switch (load.outcome) {
          case NodeFileLoad::Outcome::missing:
            // No file means nothing to restore and nothing to log.
            return;
          case NodeFileLoad::Outcome::empty:
            Logger::w(QStringLiteral("VPN节点文件为空: ") + path, kTag);
            return;
          case NodeFileLoad::Outcome::damaged:
            Logger::e(QStringLiteral("从文件反序列化VPN节点时发生错误"), kTag, load.error);
            if (load.removed) {
              Logger::w(QStringLiteral("已删除损坏的VPN节点文件: ") + path, kTag);
            } else {
              Logger::e(QStringLiteral("删除损坏的VPN节点文件失败"), kTag, load.removeError);
            }
            return;
          case NodeFileLoad::Outcome::unreadable:
            Logger::e(QStringLiteral("读取VPN节点文件时发生错误"), kTag, load.error);
            return;
          case NodeFileLoad::Outcome::loaded:
            break;
        }
        // A node the user picked while the file was being read is newer than the file.
        if (current_node_set_) return;
        const vorn::VpnNode node = *load.node;
        // The restored node's reason follows fastest mode: automatic when it is on, user selection
        // when it is off.
        setCurrentNode({node, fastest_mode_ ? NodeSelectionReason::automatic : NodeSelectionReason::userSelection});
        Logger::i(QStringLiteral("从缓存恢复节点: %1, 模式: %2")
                      .arg(nodeLabel(node), fastest_mode_ ? QStringLiteral("fastest") : QStringLiteral("手动")),
                  kTag);
      });
}

void User::initialize(UserServices services, Initialized done) {
  auto created = create(services);
  if (!created) return done(err(created.error()));
  // Shared while the keychain answers: the callbacks outlive this call.
  auto user = std::shared_ptr<std::unique_ptr<User>>(new std::unique_ptr<User>(std::move(*created)));
  PlatformUtils& platform = services.platform;
  Logger::i(QStringLiteral("开始获取 SecureID (macos)..."), kTag);
  auto finish = [user, done](const QString& id) {
    User& u = **user;
    // The id is uppercased whether it came from the keychain or was just made, so stored and fresh
    // ids take the same form.
    u.secure_id_ = id.toUpper();
    u.settleFirstInstallDate();
    // current_user is published before done runs, so done's callee can already reach
    // User::current().
    current_user = &u;
    done(std::move(*user));
  };
  platform.getSecureId([&platform, finish](std::optional<QString> stored) {
    // An empty stored id counts as missing, and a new one is made and written.
    if (stored && !stored->isEmpty()) {
      Logger::i(QStringLiteral("从 PlatformUtils 获取到 SecureID: ") + maskedSecureId(*stored), kTag);
      return finish(*stored);
    }
    // A new id is a random UUID, uppercase and without braces.
    const QString fresh = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    platform.writeSecureIdToKeychain(fresh, [finish, fresh] {
      Logger::i(QStringLiteral("macos 新安装，生成并写入 SecureID: ") + maskedSecureId(fresh), kTag);
      finish(fresh);
    });
  });
}

void User::settleFirstInstallDate() {
  const QString key = QLatin1String(kFirstInstallDateKey);
  QDateTime installed;
  if (const auto stored = services_.storage.readString(key)) {
    // The stored form is ISO with milliseconds; a value that does not parse is logged and replaced
    // below with the current time.
    installed = QDateTime::fromString(*stored, Qt::ISODateWithMs);
    if (!installed.isValid()) Logger::w(QStringLiteral("无法解析已保存的首次安装日期: ") + *stored, kTag);
  }
  if (!installed.isValid()) {
    installed = QDateTime::currentDateTime();
    // Written in the ISO-with-milliseconds form that the parse above reads back.
    const QString text = installed.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
    if (auto written = services_.storage.write(key, text); !written) {
      // A failed write stops here with the date unstored, so the next start records a new one.
      Logger::e(QStringLiteral("User.initialize 期间调用 getFirstInstallDate 发生顶层错误"), kTag, written.error());
      return;
    }
    Logger::i(QStringLiteral("已记录首次安装日期: ") + text, kTag);
  }
  Logger::i(QStringLiteral("最终确定的应用首次安装日期: ") + installed.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")),
            kTag);
}

void User::onConfig() {
  const auto& config = services_.api.config();
  // The config sets smart routing only until the user changes it by hand, which setSmartCnVpnMode
  // records in storage.
  if (config && !hasManuallyChangedSmartRouting()) setSmartValue(config->smart_cn_vpn_mode());
  Logger::i(QStringLiteral("Config Signal Updated. SmartCNVPN Mode is now: ") +
                (smart_cn_vpn_mode_ ? QStringLiteral("true") : QStringLiteral("false")),
            kTag);
}

void User::onNodes() {
  const auto& list = services_.api.nodes();
  if (!list) return;
  // Favourites are pruned against every new list, even when there is no current node.
  const std::vector<const vorn::VpnNode*> nodes = orderedNodes(*list);
  QSet<QString> codes;
  for (const vorn::VpnNode* node : nodes) codes.insert(QString::fromStdString(node->code()));
  cleanupFavoriteNodes(codes);
  if (!current_node_.node) return;
  const std::string& code = current_node_.node->code();
  const vorn::VpnNode* found = nullptr;
  for (const vorn::VpnNode* node : nodes) {
    if (node->code() == code) {
      found = node;
      break;
    }
  }
  if (!found) {
    // The node itself stays: a later list may bring it back.
    if (!fastest_mode_) {
      Logger::i(QStringLiteral("手动模式下节点已从服务器列表消失，回退到 Fastest 模式"), kTag);
      setFastestMode(true);
    }
    return;
  }
  // Only a change outside the speed-test result replaces and saves the node; a new ping value
  // alone leaves both the node and the file as they are.
  if (nodeEqualsIgnoringPing(*found, current_node_.node)) return;
  Logger::i(QStringLiteral("当前节点配置已更新（非 ping），同步数据..."), kTag);
  const vorn::VpnNode updated = *found;
  // Keeps the old reason. setCurrentNode emits a signal that runs onNodes again; the node now
  // matches the list, so that second call returns at the equality check.
  setCurrentNode({updated, current_node_.reason});
  worker_.run(
      this, [file = node_file_, updated] { return file.save(updated); },
      [](Result<void, QString> saved) {
        if (!saved) Logger::e(QStringLiteral("保存VPN节点文件时发生错误"), kTag, saved.error());
      });
}

std::optional<QStringList> User::favoriteNodeCodes() const {
  return services_.storage.readStringList(QLatin1String(kFavoritesKey));
}

bool User::hasManuallyChangedSmartRouting() const {
  return services_.storage.readBool(QLatin1String(kManualSmartRoutingKey)).value_or(false);
}

vorn::SatisfactionStatus User::satisfactionStatus() const {
  const auto stored = services_.storage.readInt(QLatin1String(kSatisfactionStatusKey));
  // A value that is missing, outside the int32 range, or not a valid enum value gives
  // SATISFACTION_UNKNOWN.
  if (!stored || *stored < INT32_MIN || *stored > INT32_MAX || !vorn::SatisfactionStatus_IsValid(static_cast<int>(*stored))) {
    return vorn::SATISFACTION_UNKNOWN;
  }
  return static_cast<vorn::SatisfactionStatus>(*stored);
}

void User::store(const char* key, const QJsonValue& value) {
  // Saved shortly after in the background; the store logs a failed save.
  (void)services_.storage.write(QLatin1String(key), value);
}

void User::setSmartValue(bool enabled) {
  if (smart_cn_vpn_mode_ == enabled) return;
  smart_cn_vpn_mode_ = enabled;
  emit smartCnVpnModeChanged();
}

void User::setFavorites(const QStringList& favorites) {
  if (favorites_ == favorites) return;
  favorites_ = favorites;
  emit favoriteNodesChanged();
}

void User::setCurrentNode(const NodeWithReason& value) {
  // Marks the node as set even when it is unchanged, so a file load that finishes later cannot
  // replace a pick of the same node.
  current_node_set_ = true;
  if (current_node_ == value) return;
  current_node_ = value;
  emit currentNodeWithReasonChanged();
}

void User::applySwitch(bool& field, bool enabled, void (User::*changed)(), const char* key, const QString& label,
                       void (VpnSwitches::*forward)(bool)) {
  // Storing, logging and forwarding happen even when the value is unchanged, so repeating a value
  // sends it to the VPN switches again.
  if (field != enabled) {
    field = enabled;
    emit(this->*changed)();
  }
  store(key, enabled);
  Logger::i(label + (enabled ? QStringLiteral("启用") : QStringLiteral("禁用")), kTag);
  (services_.vpn.*forward)(enabled);
}

void User::setFastestMode(bool enabled) {
  applySwitch(fastest_mode_, enabled, &User::fastestModeChanged, kFastestModeKey, QStringLiteral("Fastest 模式: "),
              &VpnSwitches::setFastestMode);
}

void User::setClusterEnabled(bool enabled) {
  applySwitch(cluster_enabled_, enabled, &User::clusterEnabledChanged, kClusterEnabledKey, QStringLiteral("集群模式: "),
              &VpnSwitches::setClusterEnabled);
}

void User::setSmartCnVpnMode(bool enabled) {
  // The manual flag is stored before the value, so from then on onConfig leaves smart routing
  // alone.
  store(kManualSmartRoutingKey, true);
  setSmartValue(enabled);
  store(kSmartCnVpnModeKey, enabled);
}

void User::setGroupByRegions(bool enabled) {
  if (group_by_regions_ != enabled) {
    group_by_regions_ = enabled;
    emit groupByRegionsChanged();
  }
  store(kGroupByRegionsKey, enabled);
}

void User::setHasManuallyChangedSmartRouting() {
  store(kManualSmartRoutingKey, true);
}

bool User::isNodeFavorite(const QString& code) const {
  return favorites_.contains(code);
}

void User::toggleFavoriteNode(const QString& code) {
  QStringList favorites = favorites_;
  if (favorites.contains(code)) {
    // removeAll drops every copy of the code, duplicates included.
    favorites.removeAll(code);
  } else {
    favorites.append(code);
  }
  setFavorites(favorites);
  store(kFavoritesKey, QJsonArray::fromStringList(favorites));
  Logger::i(QStringLiteral("节点收藏状态已更新：%1 - %2")
                .arg(code, favorites.contains(code) ? QStringLiteral("已收藏") : QStringLiteral("已取消收藏")),
            kTag);
}

void User::cleanupFavoriteNodes(const QSet<QString>& validCodes) {
  QStringList kept;
  // Keeps the favourites' order and drops codes that are not in the list.
  for (const QString& code : favorites_) {
    if (validCodes.contains(code)) kept.append(code);
  }
  // kept is a subset of the favourites, so an equal size means nothing was dropped; then nothing
  // is stored and no signal is emitted.
  if (kept.size() == favorites_.size()) return;
  const qsizetype before = favorites_.size();
  setFavorites(kept);
  store(kFavoritesKey, QJsonArray::fromStringList(kept));
  Logger::i(QStringLiteral("已清理无效的收藏节点：从 %1 个减少到 %2 个").arg(before).arg(kept.size()), kTag);
}

void User::selectVpnNode(const vorn::VpnNode& node, std::function<void(Result<void, QString>)> done) {
  Logger::i(QStringLiteral("用户选择节点: ") + nodeLabel(node), kTag);
  // Picking a node turns fastest mode off, which is stored and forwarded, before the node becomes
  // current.
  if (fastest_mode_) setFastestMode(false);
  setCurrentNode({node, NodeSelectionReason::userSelection});
  worker_.run(
      this, [file = node_file_, node] { return file.save(node); },
      [node, done = std::move(done)](Result<void, QString> saved) {
        if (saved) {
          Logger::i(QStringLiteral("节点已设置: %1, 来源: %2")
                        .arg(nodeLabel(node), toString(NodeSelectionReason::userSelection)),
                    kTag);
        } else {
          Logger::e(QStringLiteral("保存VPN节点文件时发生错误"), kTag, saved.error());
        }
        // done gets the save's result; the node is already current whether or not the save worked.
        if (done) done(saved);
      });
}

}  // namespace vorn::ui
