// The locations screen's logic: the sections built from the node list (rebuilt whenever the
// node list, the grouping flag or the favourites change, so the list follows every latency
// push while the screen is open), the filtered rows for the search text, and a pick that
// makes a node current and closes the screen.
#pragma once

#include <QObject>
#include <QString>
#include <vector>

#include "pages/core/ui_core.h"
#include "pages/location_rows_model.h"
#include "src/utils/vpn_section.h"

namespace vorn::ui {

class VpnLocationsViewModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(vorn::ui::LocationRowsModel* rows READ rows CONSTANT)
  Q_PROPERTY(QString searchQuery READ searchQuery WRITE setSearchQuery NOTIFY searchQueryChanged)
  Q_PROPERTY(bool fastestMode READ fastestMode NOTIFY fastestModeChanged)
  Q_PROPERTY(bool groupByRegions READ groupByRegions NOTIFY groupByRegionsChanged)

 public:
  explicit VpnLocationsViewModel(UiCore& core, QObject* parent = nullptr);
  ~VpnLocationsViewModel() override;

  LocationRowsModel* rows() { return &rows_; }
  const std::vector<VpnSection>& sections() const { return sections_; }
  std::vector<VpnSection> filteredSections() const;
  QString searchQuery() const { return query_; }
  void setSearchQuery(const QString& query);
  bool fastestMode() const;
  bool groupByRegions() const;

  bool isNodeFavorite(const vorn::VpnNode& node) const;
  void toggleFavorite(const vorn::VpnNode& node);
  void handleNodeSelection(const vorn::VpnNode& node);

  // The screen's side: rows by index.
  Q_INVOKABLE void selectRow(int row);
  Q_INVOKABLE void toggleFavoriteRow(int row);
  Q_INVOKABLE void setGroupByRegions(bool grouped);
  Q_INVOKABLE void setFastestMode(bool enabled);
  Q_INVOKABLE void dispose();

 signals:
  void searchQueryChanged();
  void fastestModeChanged();
  void groupByRegionsChanged();
  // A node was picked: the screen closes.
  void closeRequested();

 private:
  void buildSections();
  void refreshRows();
  LocationRowsModel::Marks marks() const;
  const vorn::VpnNode* nodeAt(int row) const;

  UiCore& core_;
  LocationRowsModel rows_;
  std::vector<VpnSection> sections_;
  QString query_;
  QList<QMetaObject::Connection> disposers_;
};

}  // namespace vorn::ui
