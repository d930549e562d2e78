/*
 * Flattens VpnSection records into LocationRow entries and serves them to the screen through named
 * roles. setSections rebuilds every row and resets the model; setMarks keeps the rows and only
 * re-announces the favourite and selection roles, so a star or a new selection does not rebuild
 * the list. data derives display values per call from the row's node, through NodeNameLocalizer
 * for names and speedLabel for the speed bars.
 */
#include "pages/location_rows_model.h"

#include "pages/node_ranking.h"
#include "src/utils/node_name_localizer.h"

namespace vorn::ui {
namespace {

void addNodes(std::vector<LocationRow>& rows, const std::vector<vorn::VpnNode>& nodes) {
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    LocationRow row;
    row.kind = LocationRow::Kind::node;
    row.node = nodes[i];
    // Only the last node of each run gets true, so DividerRole draws no divider under it: for
    // three nodes, indexes 0 and 1 read false and 2 reads true.
    row.lastInGroup = i + 1 == nodes.size();
    rows.push_back(std::move(row));
  }
}

}  // namespace

LocationRowsModel::LocationRowsModel(const NodeNameLocalizer& names, QObject* parent)
    : QAbstractListModel(parent), names_(names) {}

// Each section gives a header, its nodes, a subheader plus nodes per sub-section, then a default
// row, which is a gap. Example: one section with sub-sections of 2 and 1 nodes gives 1 + (1+2) +
// (1+1) + 1 = 7 rows.
void LocationRowsModel::setSections(const std::vector<VpnSection>& sections, const Marks& marks) {
  std::vector<LocationRow> rows;
  for (const auto& section : sections) {
    LocationRow header;
    header.kind = LocationRow::Kind::header;
    header.title = section.title;
    header.subtitle = section.subtitle;
    header.favoriteSection = section.type == SectionType::favorite;
    rows.push_back(header);
    if (section.nodes) addNodes(rows, *section.nodes);
    if (section.subSections) {
      for (const auto& sub : *section.subSections) {
        LocationRow title;
        title.kind = LocationRow::Kind::subheader;
        title.title = sub.title;
        rows.push_back(title);
        addNodes(rows, sub.nodes);
      }
    }
    rows.push_back(LocationRow{});
  }
  // Compared before the swap; the model is always reset, but countChanged fires only when the size
  // differs.
  const bool countChanges = rows.size() != rows_.size();
  beginResetModel();
  rows_ = std::move(rows);
  marks_ = marks;
  endResetModel();
  if (countChanges) emit countChanged();
}

void LocationRowsModel::setMarks(const Marks& marks) {
  marks_ = marks;
  // With no rows no signal goes out, since index(0) to index(-1) would be no range.
  if (!rows_.empty()) emit dataChanged(index(0), index(static_cast<int>(rows_.size()) - 1), {FavoriteRole, SelectedRole});
}

int LocationRowsModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant LocationRowsModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return {};
  const LocationRow& row = rows_[static_cast<std::size_t>(index.row())];
  // Computed for every role and row kind; header, subheader and gap rows hold a default node,
  // whose code is empty.
  const QString code = QString::fromStdString(row.node.code());
  const SpeedTestResult speed = SpeedTestResult::parse(QString::fromStdString(row.node.speed_test_result()));
  switch (role) {
    case KindRole:
      switch (row.kind) {
        case LocationRow::Kind::header: return QStringLiteral("header");
        case LocationRow::Kind::subheader: return QStringLiteral("subheader");
        case LocationRow::Kind::node: return QStringLiteral("node");
        case LocationRow::Kind::gap: return QStringLiteral("gap");
      }
      return {};
    case TitleRole: return row.title;
    case SubtitleRole: return row.subtitle;
    case FavoriteSectionRole: return row.favoriteSection;
    case NodeNameRole: return row.kind == LocationRow::Kind::node ? names_.localizedName(row.node) : QString();
    case NodeCodeRole: return code;
    case FlagRole: return QString::fromStdString(row.node.country_code()).toUpper();
    case MeasuredRole: return speedLabel(speed).measured;
    case BarsRole: return speedLabel(speed).bars;
    case BarColourRole: return speedLabel(speed).colour;
    case FavoriteRole: return row.kind == LocationRow::Kind::node && marks_.favorites.contains(code);
    // The empty-code check keeps a node without a code from matching an empty selectedCode, which
    // means no selection.
    case SelectedRole: return row.kind == LocationRow::Kind::node && !code.isEmpty() && code == marks_.selectedCode;
    case DividerRole: return row.kind == LocationRow::Kind::node && !row.lastInGroup;
    default: return {};
  }
}

QHash<int, QByteArray> LocationRowsModel::roleNames() const {
  // These names are what the screen's delegates bind to; the enum values map to them one to one.
  return {{KindRole, "kind"},           {TitleRole, "title"},         {SubtitleRole, "subtitle"},
          {FavoriteSectionRole, "favoriteSection"}, {NodeNameRole, "nodeName"}, {NodeCodeRole, "nodeCode"},
          {FlagRole, "flag"},           {MeasuredRole, "measured"},   {BarsRole, "bars"},
          {BarColourRole, "barColour"}, {FavoriteRole, "favorite"},   {SelectedRole, "selected"},
          {DividerRole, "divider"}};
}

}  // namespace vorn::ui
