/*
 * Paints a chat bubble as one closed path in which three corners share the main radius and the
 * lower corner chosen by tailRight uses the tail radius. Each property setter ignores a value
 * equal to the current one and otherwise emits changed, which the constructor connects to update()
 * so the item repaints.
 */
#include "pages/chat/bubble_shape.h"

#include <QPainter>
#include <QPainterPath>

namespace vorn::ui {

BubbleShape::BubbleShape(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
  connect(this, &BubbleShape::changed, this, [this] { update(); });
}

void BubbleShape::setColor(const QColor& c) {
  if (color_ == c) return;
  color_ = c;
  emit changed();
}

void BubbleShape::setBorderColor(const QColor& c) {
  if (border_ == c) return;
  border_ = c;
  emit changed();
}

void BubbleShape::setRadius(qreal r) {
  if (qFuzzyCompare(radius_, r)) return;
  radius_ = r;
  emit changed();
}

void BubbleShape::setTailRadius(qreal r) {
  if (qFuzzyCompare(tail_radius_, r)) return;
  tail_radius_ = r;
  emit changed();
}

void BubbleShape::setTailRight(bool on) {
  if (tail_right_ == on) return;
  tail_right_ = on;
  emit changed();
}

void BubbleShape::paint(QPainter* painter) {
  // Half a pixel in, so a one-pixel border lies on whole pixels.
  const QRectF r = QRectF(0, 0, width(), height()).adjusted(0.5, 0.5, -0.5, -0.5);
  // An item narrower or shorter than one pixel has nothing left after the inset and is not
  // painted.
  if (r.width() <= 0 || r.height() <= 0) return;
  // Each radius is capped at half the shorter side so that opposite arcs cannot overlap: a 40 by
  // 20 item gives a 39 by 19 rectangle and a limit of 9.5, so a radius of 16 is drawn as 9.5.
  const qreal limit = std::min(r.width(), r.height()) / 2;
  const qreal big = std::min(radius_, limit);
  const qreal small = std::min(tail_radius_, limit);
  const qreal bl = tail_right_ ? big : small;
  const qreal br = tail_right_ ? small : big;

  QPainterPath path;
  // The path runs clockwise from the top edge; each arc sweeps -90 degrees from its corner's start
  // angle to the next edge.
  path.moveTo(r.left() + big, r.top());
  path.lineTo(r.right() - big, r.top());
  path.arcTo(QRectF(r.right() - 2 * big, r.top(), 2 * big, 2 * big), 90, -90);
  path.lineTo(r.right(), r.bottom() - br);
  path.arcTo(QRectF(r.right() - 2 * br, r.bottom() - 2 * br, 2 * br, 2 * br), 0, -90);
  path.lineTo(r.left() + bl, r.bottom());
  path.arcTo(QRectF(r.left(), r.bottom() - 2 * bl, 2 * bl, 2 * bl), 270, -90);
  path.lineTo(r.left(), r.top() + big);
  path.arcTo(QRectF(r.left(), r.top(), 2 * big, 2 * big), 180, -90);
  path.closeSubpath();

  painter->setRenderHint(QPainter::Antialiasing);
  // A fully transparent border, the default, draws no outline.
  painter->setPen(border_.alpha() > 0 ? QPen(border_, 1) : Qt::NoPen);
  painter->setBrush(color_);
  painter->drawPath(path);
}

}  // namespace vorn::ui
