// The locations list as the screen draws it: one row per section header, sub-section title,
// node tile or gap, built from the filtered sections.
#pragma once

#include <QAbstractListModel>
#include <QColor>
#include <vector>

#include "src/utils/vpn_section.h"

namespace vorn::ui {

class Tr;
class NodeNameLocalizer;

struct LocationRow {
  enum class Kind { header, subheader, node, gap };
  Kind kind = Kind::gap;
  QString title;
  QString subtitle;
  bool favoriteSection = false;
  vorn::VpnNode node;  // node rows
  bool lastInGroup = false;
};

class LocationRowsModel : public QAbstractListModel {
  Q_OBJECT
  Q_PROPERTY(int count READ rowCount NOTIFY countChanged)

 public:
  enum Role {
    KindRole = Qt::UserRole + 1,
    TitleRole,
    SubtitleRole,
    FavoriteSectionRole,
    NodeNameRole,
    NodeCodeRole,
    FlagRole,
    MeasuredRole,
    BarsRole,
    BarColourRole,
    FavoriteRole,
    SelectedRole,
    DividerRole,
  };

  // What each node row shows beyond its node: favourite star and selection.
  struct Marks {
    QStringList favorites;
    QString selectedCode;  // empty: no node selected
  };

  LocationRowsModel(const NodeNameLocalizer& names, QObject* parent = nullptr);

  void setSections(const std::vector<VpnSection>& sections, const Marks& marks);
  void setMarks(const Marks& marks);
  const std::vector<LocationRow>& rows() const { return rows_; }

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

 signals:
  void countChanged();

 private:
  const NodeNameLocalizer& names_;
  std::vector<LocationRow> rows_;
  Marks marks_;
};

}  // namespace vorn::ui
