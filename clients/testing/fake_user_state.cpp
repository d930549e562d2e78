/*
 * Keeps user settings in fields: each public setter first appends "name:value" to calls_, then
 * stores the value and emits its change signal. setFavorites and setCurrent change state without
 * recording a call.
 */
#include "testing/fake_user_state.h"

namespace vorn::ui::testing {
namespace {

// Suffix for recorded calls, as in "setFastestMode:false".
QString flag(bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); }

}  // namespace

void FakeUserState::setFastestMode(bool enabled) {
  calls_.append(QStringLiteral("setFastestMode:") + flag(enabled));
  fastest_ = enabled;
  emit fastestModeChanged();
}

void FakeUserState::setClusterEnabled(bool enabled) {
  calls_.append(QStringLiteral("setClusterEnabled:") + flag(enabled));
  cluster_ = enabled;
  emit clusterEnabledChanged();
}

void FakeUserState::setSmartCnVpnMode(bool enabled) {
  calls_.append(QStringLiteral("setSmartCnVpnMode:") + flag(enabled));
  smart_ = enabled;
  emit smartCnVpnModeChanged();
}

void FakeUserState::setGroupByRegions(bool enabled) {
  calls_.append(QStringLiteral("setGroupByRegions:") + flag(enabled));
  group_ = enabled;
  emit groupByRegionsChanged();
}

void FakeUserState::toggleFavoriteNode(const QString& code) {
  calls_.append(QStringLiteral("toggleFavoriteNode:") + code);
  // removeAll drops every copy, so a code listed twice through setFavorites goes away in one
  // toggle.
  if (favorites_.contains(code)) favorites_.removeAll(code);
  else favorites_.append(code);
  emit favoriteNodesChanged();
}

void FakeUserState::selectVpnNode(const vorn::VpnNode& node) {
  calls_.append(QStringLiteral("selectVpnNode:") + QString::fromStdString(node.code()));
  // Going through setFastestMode records and signals the change after the selectVpnNode entry and
  // before the current node changes.
  if (fastest_) setFastestMode(false);
  setCurrent({node, NodeSelectionReason::userSelection});
}

void FakeUserState::setFavorites(const QStringList& codes) {
  favorites_ = codes;
  emit favoriteNodesChanged();
}

void FakeUserState::setCurrent(const NodeWithReason& current) {
  // An equal value emits nothing, so picking the current node again for the same reason records
  // the call but sends no signal.
  if (current == current_) return;
  current_ = current;
  emit currentNodeWithReasonChanged();
}

}  // namespace vorn::ui::testing
