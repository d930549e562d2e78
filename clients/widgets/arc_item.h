// An antialiased arc drawn with QPainter: the spinner's ring. Qt Quick Shapes draw thin
// strokes with ragged edges under OpenGL without multisampling.
#pragma once

#include <QColor>
#include <QQuickPaintedItem>

namespace vorn::ui {

class ArcItem : public QQuickPaintedItem {
  Q_OBJECT
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY changed)
  Q_PROPERTY(qreal stroke READ stroke WRITE setStroke NOTIFY changed)
  Q_PROPERTY(qreal sweep READ sweep WRITE setSweep NOTIFY changed)

 public:
  explicit ArcItem(QQuickItem* parent = nullptr);

  QColor color() const { return color_; }
  void setColor(const QColor& color);
  qreal stroke() const { return stroke_; }
  void setStroke(qreal stroke);
  qreal sweep() const { return sweep_; }
  void setSweep(qreal degrees);

  void paint(QPainter* painter) override;

 signals:
  void changed();

 private:
  QColor color_ = Qt::black;
  qreal stroke_ = 4;
  qreal sweep_ = 270;
};

}  // namespace vorn::ui
