// The state of the one user of this machine: the secure device identifier, the routing,
// fastest-mode and cluster settings, the favourite nodes and the current node with the
// reason it was chosen. Settings persist in the settings store, the current node in a file
// of its own. Two observers keep the state in line with what the local service pushes: the
// configuration decides smart routing until the user changes it by hand, and every node list
// prunes the favourites and refreshes or abandons the current node.
#pragma once

#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

#include "src/node_file.h"
#include "src/node_with_reason.h"
#include "vorn/proto/VornAPI.pb.h"
#include "vorn/result.h"
#include "vorn_vpn_kit/src/utils/serial_worker.h"

namespace vorn::ui {

class ApiState;
class GlobalStorage;
class PlatformUtils;
class VpnSwitches;

struct UserServices {
  GlobalStorage& storage;
  ApiState& api;
  VpnSwitches& vpn;  // VPN control, told about the fastest-mode and cluster switches
  PlatformUtils& platform;
  QString nodeFilePath;
};

class User : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString secureId READ secureId CONSTANT)
  Q_PROPERTY(bool smartCnVpnMode READ smartCnVpnMode WRITE setSmartCnVpnMode NOTIFY smartCnVpnModeChanged)
  Q_PROPERTY(bool groupByRegions READ groupByRegions WRITE setGroupByRegions NOTIFY groupByRegionsChanged)
  Q_PROPERTY(bool fastestMode READ fastestMode WRITE setFastestMode NOTIFY fastestModeChanged)
  Q_PROPERTY(bool clusterEnabled READ clusterEnabled WRITE setClusterEnabled NOTIFY clusterEnabledChanged)
  Q_PROPERTY(QStringList favoriteNodes READ favoriteNodes NOTIFY favoriteNodesChanged)
  Q_PROPERTY(vorn::ui::NodeWithReason currentNodeWithReason READ currentNodeWithReason NOTIFY
                 currentNodeWithReasonChanged)

 public:
  static constexpr auto kSmartCnVpnModeKey = "802F390C-B535-4647-9C6B-2D6F95C6756C";
  static constexpr auto kManualSmartRoutingKey = "9F723E1D-AC56-47B3-9D54-E81F02C7A5B8";
  static constexpr auto kFastestModeKey = "A3B7D4E2-F891-4C06-B5E3-7D2F91A8C064";
  static constexpr auto kClusterEnabledKey = "B4C8E1A7-3F95-4D2B-A6E0-9C1D5F8B7A23";
  static constexpr auto kFavoritesKey = "5CA22C8B-004D-46F5-9DD7-0FA3F19E1875";
  static constexpr auto kFirstInstallDateKey = "E2A4B6C8-1D3F-4E5A-97B0-6C8D2F4A1E3B";
  static constexpr auto kGroupByRegionsKey = "group_by_regions";
  static constexpr auto kSatisfactionStatusKey = "satisfaction_status";

  using Initialized = std::function<void(Result<std::unique_ptr<User>, QString>)>;

  // Builds the user, settles the secure identifier (from the keychain, or a new one) and
  // the first-install date, and publishes the user as `current()`. The caller keeps it.
  static void initialize(UserServices services, Initialized done);
  static User* current();
  // Construction alone: fails when the settings store is not open.
  static Result<std::unique_ptr<User>, QString> create(UserServices services);

  ~User() override;

  QString secureId() const { return secure_id_; }
  bool smartCnVpnMode() const { return smart_cn_vpn_mode_; }
  bool groupByRegions() const { return group_by_regions_; }
  bool fastestMode() const { return fastest_mode_; }
  bool clusterEnabled() const { return cluster_enabled_; }
  QStringList favoriteNodes() const { return favorites_; }
  NodeWithReason currentNodeWithReason() const { return current_node_; }

  // The favourites as stored (text elements only), or none when no list is stored.
  std::optional<QStringList> favoriteNodeCodes() const;
  bool hasManuallyChangedSmartRouting() const;
  vorn::SatisfactionStatus satisfactionStatus() const;

  Q_INVOKABLE void setFastestMode(bool enabled);
  Q_INVOKABLE void setClusterEnabled(bool enabled);
  Q_INVOKABLE void setSmartCnVpnMode(bool enabled);
  Q_INVOKABLE void setGroupByRegions(bool enabled);
  Q_INVOKABLE void setHasManuallyChangedSmartRouting();
  Q_INVOKABLE bool isNodeFavorite(const QString& code) const;
  Q_INVOKABLE void toggleFavoriteNode(const QString& code);
  void cleanupFavoriteNodes(const QSet<QString>& validCodes);
  // The user's pick; `done` hears when the node file holds it.
  void selectVpnNode(const vorn::VpnNode& node, std::function<void(Result<void, QString>)> done = {});

 signals:
  void smartCnVpnModeChanged();
  void groupByRegionsChanged();
  void fastestModeChanged();
  void clusterEnabledChanged();
  void favoriteNodesChanged();
  void currentNodeWithReasonChanged();

 private:
  explicit User(UserServices services);

  void restoreSettings();
  void loadNodeFile();
  void onConfig();
  void onNodes();
  void store(const char* key, const QJsonValue& value);
  void setSmartValue(bool enabled);
  void setFavorites(const QStringList& favorites);
  void setCurrentNode(const NodeWithReason& value);
  // The fastest-mode and cluster switches: kept, stored, logged, then handed to VPN control.
  void applySwitch(bool& field, bool enabled, void (User::*changed)(), const char* key, const QString& label,
                   void (VpnSwitches::*forward)(bool));
  void settleFirstInstallDate();

  UserServices services_;
  NodeFile node_file_;
  QString secure_id_;
  bool smart_cn_vpn_mode_ = true;
  bool group_by_regions_ = false;
  bool fastest_mode_ = true;
  bool cluster_enabled_ = true;
  QStringList favorites_;
  NodeWithReason current_node_;
  bool current_node_set_ = false;  // by the user or an observer, before the file was read
  SerialWorker worker_;
};

// The first 8 characters and "...": how log lines show a secure identifier.
QString maskedSecureId(const QString& id);

}  // namespace vorn::ui
