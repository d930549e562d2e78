/*
 * Draws a flag as a QML item: paint turns the item's size into device pixels and asks render for
 * an image of exactly that size, clipped to a rounded rectangle and filled with the decoded
 * picture or grey. source keeps up to 64 decoded pictures in one cache shared by every call, so a
 * repeated code is decoded once; a path that fails to decode is not cached.
 */
#include "widgets/flag_item.h"

#include <QCache>
#include <QFile>
#include <QPainter>
#include <QPainterPath>
#include <QQuickWindow>

namespace vorn::ui {
namespace {

QString resourceOf(const QString& code) {
  const QString lower = code.toLower();
  const auto letter = [](QChar c) { return c >= QLatin1Char('a') && c <= QLatin1Char('z'); };
  if (lower.size() != 2 || !letter(lower[0]) || !letter(lower[1])) return {};
  return QStringLiteral(":/vorn/flags/") + lower + QStringLiteral(".png");
}

// The set's pictures are 320 × 240; each is decoded once.
const QImage& source(const QString& path) {
  static QCache<QString, QImage> cache(64);
  static const QImage none;
  if (path.isEmpty()) return none;
  if (QImage* hit = cache.object(path)) return *hit;
  auto* image = new QImage(path);
  if (image->isNull()) {
    delete image;
    return none;
  }
  cache.insert(path, image);
  // QCache owns the image and may evict it on a later insert, so the returned reference holds only
  // until the next call; render uses it at once.
  return *cache.object(path);
}

}  // namespace

FlagItem::FlagItem(QQuickItem* parent) : QQuickPaintedItem(parent) { setAntialiasing(true); }

void FlagItem::setCode(const QString& code) {
  if (code == code_) return;
  code_ = code;
  emit codeChanged();
  update();
}

bool FlagItem::hasFlag(const QString& code) {
  const QString path = resourceOf(code);
  return !path.isEmpty() && QFile::exists(path);
}

QImage FlagItem::render(const QString& code, QSize size) {
  QImage out(size, QImage::Format_ARGB32_Premultiplied);
  out.fill(Qt::transparent);
  QPainter painter(&out);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  const qreal radius = kRadius * size.height() / 18.0;
  QPainterPath shape;
  shape.addRoundedRect(QRectF(QPointF(0, 0), QSizeF(size)), radius, radius);
  painter.setClipPath(shape);
  const QImage& flag = source(resourceOf(code));
  if (flag.isNull()) {
    painter.fillPath(shape, QColor(0xD5, 0xD9, 0xDC));
  } else {
    painter.drawImage(QRectF(QPointF(0, 0), QSizeF(size)), flag.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
  }
  return out;
}

void FlagItem::paint(QPainter* painter) {
  const qreal dpr = window() ? window()->effectiveDevicePixelRatio() : 1.0;
  // At a ratio of 2 a 24 × 18 item renders at 48 × 36 with radius 6; qMax keeps a zero-sized item
  // from asking for an empty image.
  const QSize pixels(qMax(1, qRound(width() * dpr)), qMax(1, qRound(height() * dpr)));
  painter->drawImage(QRectF(0, 0, width(), height()), render(code_, pixels));
}

}  // namespace vorn::ui
