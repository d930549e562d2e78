#include "widgets/button_shadow.h"

#include <QPainter>
#include <QRadialGradient>
#include <cmath>

namespace vorn::ui {

ButtonShadow::ButtonShadow(QQuickItem* parent) : QQuickPaintedItem(parent) { setAntialiasing(true); }

void ButtonShadow::setColor(const QColor& color) {
  if (color == color_) return;
  color_ = color;
  invalidate();
}

void ButtonShadow::setBlur(qreal blur) {
  if (qFuzzyCompare(blur, blur_)) return;
  blur_ = blur;
  invalidate();
}

void ButtonShadow::setSpread(qreal spread) {
  if (qFuzzyCompare(spread, spread_)) return;
  spread_ = spread;
  invalidate();
}

void ButtonShadow::setDiameter(qreal diameter) {
  if (qFuzzyCompare(diameter, diameter_)) return;
  diameter_ = diameter;
  invalidate();
}

void ButtonShadow::invalidate() {
  emit changed();
  update();
}

void ButtonShadow::paint(QPainter* painter) {
  // A Gaussian-like falloff: the disc of radius r + spread keeps the colour, and its edge
  // fades out over the blur width (blur is the blur radius's diameter, as box shadows
  // give it, so the fade spans blur / 2 on each side of the edge).
  const QPointF centre(width() / 2, height() / 2);
  const qreal core = diameter_ / 2 + spread_;
  const qreal fade = std::max<qreal>(blur_ / 2, 0.5);
  const qreal outer = core + fade;
  QRadialGradient gradient(centre, outer);
  const qreal inner = std::max<qreal>(core - fade, 0) / outer;
  gradient.setColorAt(0, color_);
  gradient.setColorAt(inner, color_);
  const int steps = 8;
  for (int i = 1; i <= steps; ++i) {
    const qreal t = static_cast<qreal>(i) / steps;
    QColor c = color_;
    // Smooth fall from full to nothing between the inner and outer radius.
    c.setAlphaF(color_.alphaF() * 0.5 * (1 + std::cos(t * M_PI)));
    gradient.setColorAt(inner + (1 - inner) * t, c);
  }
  painter->setPen(Qt::NoPen);
  painter->setBrush(gradient);
  painter->drawEllipse(centre, outer, outer);
}

}  // namespace vorn::ui
