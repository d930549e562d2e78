/*
 * Paints a round-capped arc that starts at twelve o'clock and runs clockwise for sweep degrees.
 * Each setter ignores a near-equal value; otherwise it stores the value, emits changed and
 * schedules a repaint.
 */
#include "widgets/arc_item.h"

#include <QPainter>

namespace vorn::ui {

ArcItem::ArcItem(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
  // Drawn at the device pixel ratio and rotated by the scene graph, so keep it smooth.
  setSmooth(true);
}

void ArcItem::setColor(const QColor& color) {
  if (color == color_) return;
  color_ = color;
  emit changed();
  update();
}

void ArcItem::setStroke(qreal stroke) {
  if (qFuzzyCompare(stroke, stroke_)) return;
  stroke_ = stroke;
  emit changed();
  update();
}

void ArcItem::setSweep(qreal degrees) {
  if (qFuzzyCompare(degrees, sweep_)) return;
  sweep_ = degrees;
  emit changed();
  update();
}

void ArcItem::paint(QPainter* painter) {
  painter->setRenderHint(QPainter::Antialiasing);
  QPen pen(color_, stroke_);
  pen.setCapStyle(Qt::RoundCap);
  painter->setPen(pen);
  // Half the stroke plus one pixel keeps the pen inside the item: a stroke of 4 on a 100×100 item
  // gives a 94×94 box at (3,3).
  const qreal inset = stroke_ / 2 + 1;
  const QRectF box = QRectF(0, 0, width(), height()).adjusted(inset, inset, -inset, -inset);
  // Angles are in sixteenths of a degree: 1440 is twelve o'clock, and the negative span, -4320 for
  // a sweep of 270, runs clockwise.
  painter->drawArc(box, 90 * 16, static_cast<int>(-sweep_ * 16));
}

}  // namespace vorn::ui
