#include "pages/vpn_locations_view_model.h"

#include "pages/core/api_facade.h"
#include "pages/core/user_state.h"
#include "pages/location_sections.h"
#include "src/utils/tr.h"

namespace vorn::ui {

VpnLocationsViewModel::VpnLocationsViewModel(UiCore& core, QObject* parent)
    : QObject(parent), core_(core), rows_(core.names) {
  buildSections();
  disposers_ = {
      connect(&core_.api, &ApiFacade::nodesChanged, this, &VpnLocationsViewModel::buildSections),
      connect(&core_.user, &UserState::groupByRegionsChanged, this, &VpnLocationsViewModel::buildSections),
      connect(&core_.user, &UserState::favoriteNodesChanged, this, &VpnLocationsViewModel::buildSections),
      // What a row shows of the user's choice, without rebuilding.
      connect(&core_.user, &UserState::currentNodeWithReasonChanged, this, [this] { rows_.setMarks(marks()); }),
      connect(&core_.user, &UserState::fastestModeChanged, this, [this] {
        rows_.setMarks(marks());
        emit fastestModeChanged();
      }),
      connect(&core_.user, &UserState::groupByRegionsChanged, this, &VpnLocationsViewModel::groupByRegionsChanged),
  };
}

VpnLocationsViewModel::~VpnLocationsViewModel() { dispose(); }

void VpnLocationsViewModel::dispose() {
  for (const auto& c : disposers_) disconnect(c);
  disposers_.clear();
}

bool VpnLocationsViewModel::fastestMode() const { return core_.user.fastestMode(); }
bool VpnLocationsViewModel::groupByRegions() const { return core_.user.groupByRegions(); }

void VpnLocationsViewModel::buildSections() {
  const auto& nodes = core_.api.nodes();
  if (!nodes) return;
  sections_ = vorn::ui::buildSections(*nodes, core_.user.favoriteNodes(), core_.user.groupByRegions(), core_.tr);
  refreshRows();
}

std::vector<VpnSection> VpnLocationsViewModel::filteredSections() const {
  return filterSections(sections_, query_, core_.tr);
}

void VpnLocationsViewModel::refreshRows() { rows_.setSections(filteredSections(), marks()); }

LocationRowsModel::Marks VpnLocationsViewModel::marks() const {
  const NodeWithReason current = core_.user.currentNodeWithReason();
  return {core_.user.favoriteNodes(), !core_.user.fastestMode() && current.node ? current.code() : QString()};
}

void VpnLocationsViewModel::setSearchQuery(const QString& query) {
  if (query == query_) return;
  query_ = query;
  emit searchQueryChanged();
  refreshRows();
}

bool VpnLocationsViewModel::isNodeFavorite(const vorn::VpnNode& node) const {
  return core_.user.isNodeFavorite(QString::fromStdString(node.code()));
}

void VpnLocationsViewModel::toggleFavorite(const vorn::VpnNode& node) {
  core_.user.toggleFavoriteNode(QString::fromStdString(node.code()));
}

void VpnLocationsViewModel::handleNodeSelection(const vorn::VpnNode& node) {
  const NodeWithReason current = core_.user.currentNodeWithReason();
  if (!current.node || current.node->code() != node.code()) core_.user.selectVpnNode(node);
  emit closeRequested();
}

const vorn::VpnNode* VpnLocationsViewModel::nodeAt(int row) const {
  const auto& rows = rows_.rows();
  if (row < 0 || row >= static_cast<int>(rows.size())) return nullptr;
  const LocationRow& r = rows[static_cast<std::size_t>(row)];
  return r.kind == LocationRow::Kind::node ? &r.node : nullptr;
}

void VpnLocationsViewModel::selectRow(int row) {
  if (const vorn::VpnNode* node = nodeAt(row)) handleNodeSelection(vorn::VpnNode(*node));
}

void VpnLocationsViewModel::toggleFavoriteRow(int row) {
  if (const vorn::VpnNode* node = nodeAt(row)) toggleFavorite(*node);
}

void VpnLocationsViewModel::setGroupByRegions(bool grouped) { core_.user.setGroupByRegions(grouped); }

void VpnLocationsViewModel::setFastestMode(bool enabled) { core_.user.setFastestMode(enabled); }

}  // namespace vorn::ui
