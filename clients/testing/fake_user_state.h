// User state in memory, with the rules the screens rely on: picking a node turns fastest
// mode off and makes the node current with the reason userSelection.
#pragma once

#include "pages/core/user_state.h"

namespace vorn::ui::testing {

class FakeUserState final : public UserState {
  Q_OBJECT

 public:
  using UserState::UserState;

  QString secureId() const override { return secure_id_; }
  bool smartCnVpnMode() const override { return smart_; }
  bool groupByRegions() const override { return group_; }
  bool fastestMode() const override { return fastest_; }
  bool clusterEnabled() const override { return cluster_; }
  QStringList favoriteNodes() const override { return favorites_; }
  NodeWithReason currentNodeWithReason() const override { return current_; }

  void setFastestMode(bool enabled) override;
  void setClusterEnabled(bool enabled) override;
  void setSmartCnVpnMode(bool enabled) override;
  void setGroupByRegions(bool enabled) override;
  bool isNodeFavorite(const QString& code) const override { return favorites_.contains(code); }
  void toggleFavoriteNode(const QString& code) override;
  void selectVpnNode(const vorn::VpnNode& node) override;

  void setSecureId(const QString& id) { secure_id_ = id; }
  void setFavorites(const QStringList& codes);
  // What user state itself does (a restore, an observer).
  void setCurrent(const NodeWithReason& current);

  // "setFastestMode:false", "selectVpnNode:JP1", ... in order.
  const QStringList& calls() const { return calls_; }

 private:
  QString secure_id_ = QStringLiteral("3F2504E0-4F89-41D3-9A0C-0305E82C3301");
  bool smart_ = true;
  bool group_ = false;
  bool fastest_ = true;
  bool cluster_ = true;
  QStringList favorites_;
  NodeWithReason current_;
  QStringList calls_;
};

}  // namespace vorn::ui::testing
