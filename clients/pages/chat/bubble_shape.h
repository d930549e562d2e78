// A message bubble's background: a rounded rectangle whose corners all have one radius except
// the lower corner on the avatar's side, which has a smaller one. Qt Quick's Rectangle rounds
// all four corners alike, so the shape is painted.
#pragma once

#include <QColor>
#include <QQuickPaintedItem>

namespace vorn::ui {

class BubbleShape : public QQuickPaintedItem {
  Q_OBJECT
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY changed)
  Q_PROPERTY(QColor borderColor READ borderColor WRITE setBorderColor NOTIFY changed)
  Q_PROPERTY(qreal radius READ radius WRITE setRadius NOTIFY changed)
  Q_PROPERTY(qreal tailRadius READ tailRadius WRITE setTailRadius NOTIFY changed)
  // The small corner: lower right (the viewer's own messages) or lower left.
  Q_PROPERTY(bool tailRight READ tailRight WRITE setTailRight NOTIFY changed)

 public:
  explicit BubbleShape(QQuickItem* parent = nullptr);

  void paint(QPainter* painter) override;

  QColor color() const { return color_; }
  void setColor(const QColor& c);
  QColor borderColor() const { return border_; }
  void setBorderColor(const QColor& c);
  qreal radius() const { return radius_; }
  void setRadius(qreal r);
  qreal tailRadius() const { return tail_radius_; }
  void setTailRadius(qreal r);
  bool tailRight() const { return tail_right_; }
  void setTailRight(bool on);

 signals:
  void changed();

 private:
  QColor color_ = Qt::white;
  QColor border_ = Qt::transparent;
  qreal radius_ = 16;
  qreal tail_radius_ = 4;
  bool tail_right_ = false;
};

}  // namespace vorn::ui
