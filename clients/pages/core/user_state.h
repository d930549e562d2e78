// What the screens need of user state: the settings they show and switch, the favourites,
// and the current node with the reason it was chosen.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include "src/node_with_reason.h"
#include "vorn/proto/VornAPI.pb.h"

namespace vorn::ui {

class UserState : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  virtual QString secureId() const = 0;
  virtual bool smartCnVpnMode() const = 0;
  virtual bool groupByRegions() const = 0;
  virtual bool fastestMode() const = 0;
  virtual bool clusterEnabled() const = 0;
  virtual QStringList favoriteNodes() const = 0;
  virtual NodeWithReason currentNodeWithReason() const = 0;

  virtual void setFastestMode(bool enabled) = 0;
  virtual void setClusterEnabled(bool enabled) = 0;
  virtual void setSmartCnVpnMode(bool enabled) = 0;
  virtual void setGroupByRegions(bool enabled) = 0;
  virtual bool isNodeFavorite(const QString& code) const = 0;
  virtual void toggleFavoriteNode(const QString& code) = 0;
  // The user's pick: turns fastest mode off and makes the node current (userSelection).
  virtual void selectVpnNode(const vorn::VpnNode& node) = 0;

 signals:
  void smartCnVpnModeChanged();
  void groupByRegionsChanged();
  void fastestModeChanged();
  void clusterEnabledChanged();
  void favoriteNodesChanged();
  void currentNodeWithReasonChanged();
};

}  // namespace vorn::ui
