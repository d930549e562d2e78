// The connect button's shadow: a soft disc of the given colour under the circle, blurred by
// `blur` and grown by `spread`, drawn by us because Qt 6.4 Quick has no drop shadow effect
// without Qt5Compat.
#pragma once

#include <QColor>
#include <QQuickPaintedItem>

namespace vorn::ui {

class ButtonShadow : public QQuickPaintedItem {
  Q_OBJECT
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY changed)
  Q_PROPERTY(qreal blur READ blur WRITE setBlur NOTIFY changed)
  Q_PROPERTY(qreal spread READ spread WRITE setSpread NOTIFY changed)
  Q_PROPERTY(qreal diameter READ diameter WRITE setDiameter NOTIFY changed)

 public:
  explicit ButtonShadow(QQuickItem* parent = nullptr);

  QColor color() const { return color_; }
  void setColor(const QColor& color);
  qreal blur() const { return blur_; }
  void setBlur(qreal blur);
  qreal spread() const { return spread_; }
  void setSpread(qreal spread);
  qreal diameter() const { return diameter_; }
  void setDiameter(qreal diameter);

  void paint(QPainter* painter) override;

 signals:
  void changed();

 private:
  void invalidate();

  QColor color_ = Qt::black;
  qreal blur_ = 8;
  qreal spread_ = 0;
  qreal diameter_ = 150;
};

}  // namespace vorn::ui
