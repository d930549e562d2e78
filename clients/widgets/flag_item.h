// A country's flag for the locations list: the picture of the code from the flag set built
// into the resources, drawn to the item's size with rounded corners; a grey rounded
// placeholder for a code without a picture. Drawn by the item itself rather than loaded as
// an image, so a rebuilt list leaves no pictures behind in the image cache.
#pragma once

#include <QImage>
#include <QQuickPaintedItem>

namespace vorn::ui {

class FlagItem : public QQuickPaintedItem {
  Q_OBJECT
  Q_PROPERTY(QString code READ code WRITE setCode NOTIFY codeChanged)

 public:
  static constexpr qreal kRadius = 3;  // at 24 × 18

  explicit FlagItem(QQuickItem* parent = nullptr);

  QString code() const { return code_; }
  void setCode(const QString& code);
  void paint(QPainter* painter) override;

  // Whether the set holds a picture for the code; ids other than two letters never become
  // paths.
  static bool hasFlag(const QString& code);
  // The flag at `size` (device pixels), rounded, or the placeholder.
  static QImage render(const QString& code, QSize size);

 signals:
  void codeChanged();

 private:
  QString code_;
};

}  // namespace vorn::ui
