/*
 * Turns an id into a rounded flag image for QML image requests: resourceOf maps the id to a
 * resource path, requestImage clips a transparent canvas to a rounded rectangle and fills it with
 * the scaled picture or a grey colour, and hasFlag reports in advance whether a picture exists.
 */
#include "widgets/flag_image_provider.h"

#include <QFile>
#include <QPainter>
#include <QPainterPath>

namespace vorn::ui {
namespace {

QString resourceOf(const QString& code) {
  // The set names its pictures by the lower-case ISO code; anything but two letters is no
  // code of it (and never becomes a path).
  const QString lower = code.toLower();
  // isLower also passes non-ASCII letters, so the bound at 'z' keeps only a–z: "FR" maps to
  // :/vorn/flags/fr.png, while "f1" or "fra" give an empty path.
  if (lower.size() != 2 || !lower[0].isLower() || !lower[1].isLower() || lower[0].unicode() > 'z' ||
      lower[1].unicode() > 'z') {
    return {};
  }
  return QStringLiteral(":/vorn/flags/") + lower + QStringLiteral(".png");
}

}  // namespace

bool FlagImageProvider::hasFlag(const QString& code) {
  const QString path = resourceOf(code);
  return !path.isEmpty() && QFile::exists(path);
}

QImage FlagImageProvider::requestImage(const QString& id, QSize* size, const QSize& requestedSize) {
  // Each dimension falls back on its own: a request of 48 × 0 gives 48 × 18, and a height of 36
  // gives a corner radius of 3 × 36 / 18 = 6.
  const QSize target(requestedSize.width() > 0 ? requestedSize.width() : kWidth,
                     requestedSize.height() > 0 ? requestedSize.height() : kHeight);
  if (size) *size = target;
  const qreal radius = kRadius * target.height() / kHeight;
  QImage out(target, QImage::Format_ARGB32_Premultiplied);
  out.fill(Qt::transparent);
  QPainter painter(&out);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  QPainterPath shape;
  shape.addRoundedRect(QRectF(QPointF(0, 0), QSizeF(target)), radius, radius);
  painter.setClipPath(shape);
  const QString path = resourceOf(id);
  QImage flag;
  if (!path.isEmpty()) flag.load(path);
  if (flag.isNull()) {
    painter.fillPath(shape, QColor(0xFFD5D9DC));
  } else {
    painter.drawImage(QRectF(QPointF(0, 0), QSizeF(target)),
                      flag.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
  }
  return out;
}

}  // namespace vorn::ui
