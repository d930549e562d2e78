/*
 * Passes every UserState read and write through to the core's User and relays each of its six
 * change signals as the matching UserState signal. The adapter emits nothing of its own, so every
 * notification a screen hears starts in User.
 */
#include "pages/core/adapters/user_state_adapter.h"

#include "src/user.h"

namespace vorn::ui {

// User is held by reference and read without checks, so it must outlive this adapter.
UserStateAdapter::UserStateAdapter(User& user, QObject* parent) : UserState(parent), user_(user) {
  // Direct connections: watchers run inside the code that sets a value, as effects do.
  connect(&user_, &User::smartCnVpnModeChanged, this, &UserState::smartCnVpnModeChanged);
  connect(&user_, &User::groupByRegionsChanged, this, &UserState::groupByRegionsChanged);
  connect(&user_, &User::fastestModeChanged, this, &UserState::fastestModeChanged);
  connect(&user_, &User::clusterEnabledChanged, this, &UserState::clusterEnabledChanged);
  connect(&user_, &User::favoriteNodesChanged, this, &UserState::favoriteNodesChanged);
  connect(&user_, &User::currentNodeWithReasonChanged, this, &UserState::currentNodeWithReasonChanged);
}

// Getters do no caching; each read returns User's current value.
QString UserStateAdapter::secureId() const { return user_.secureId(); }
bool UserStateAdapter::smartCnVpnMode() const { return user_.smartCnVpnMode(); }
bool UserStateAdapter::groupByRegions() const { return user_.groupByRegions(); }
bool UserStateAdapter::fastestMode() const { return user_.fastestMode(); }
bool UserStateAdapter::clusterEnabled() const { return user_.clusterEnabled(); }
QStringList UserStateAdapter::favoriteNodes() const { return user_.favoriteNodes(); }
NodeWithReason UserStateAdapter::currentNodeWithReason() const { return user_.currentNodeWithReason(); }
// Setters only pass the value on; any change signal comes back from User through the connections
// in the constructor.
void UserStateAdapter::setFastestMode(bool enabled) { user_.setFastestMode(enabled); }
void UserStateAdapter::setClusterEnabled(bool enabled) { user_.setClusterEnabled(enabled); }
void UserStateAdapter::setSmartCnVpnMode(bool enabled) { user_.setSmartCnVpnMode(enabled); }
void UserStateAdapter::setGroupByRegions(bool enabled) { user_.setGroupByRegions(enabled); }
bool UserStateAdapter::isNodeFavorite(const QString& code) const { return user_.isNodeFavorite(code); }
void UserStateAdapter::toggleFavoriteNode(const QString& code) { user_.toggleFavoriteNode(code); }
void UserStateAdapter::selectVpnNode(const vorn::VpnNode& node) { user_.selectVpnNode(node); }

}  // namespace vorn::ui
