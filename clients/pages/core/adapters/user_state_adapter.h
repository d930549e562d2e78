// User state for the screens, in front of the UI core's `User`.
#pragma once

#include "pages/core/user_state.h"

namespace vorn::ui {

// A forward declaration is enough here because only a reference is stored.
class User;

// Final, and screens reach it only through the UserState interface.
class UserStateAdapter final : public UserState {
  Q_OBJECT

 public:
  // The parent owns the adapter in Qt's sense; the User it wraps is not owned.
  explicit UserStateAdapter(User& user, QObject* parent = nullptr);

  QString secureId() const override;
  bool smartCnVpnMode() const override;
  bool groupByRegions() const override;
  bool fastestMode() const override;
  bool clusterEnabled() const override;
  QStringList favoriteNodes() const override;
  NodeWithReason currentNodeWithReason() const override;

  void setFastestMode(bool enabled) override;
  void setClusterEnabled(bool enabled) override;
  void setSmartCnVpnMode(bool enabled) override;
  void setGroupByRegions(bool enabled) override;
  bool isNodeFavorite(const QString& code) const override;
  void toggleFavoriteNode(const QString& code) override;
  void selectVpnNode(const vorn::VpnNode& node) override;

 private:
  // Not owned; the referenced User must live longer than this adapter.
  User& user_;
};

}  // namespace vorn::ui
