/*
 * Decodes a picture file on a pool thread and paints the result into the item. Changing the source
 * or the decode limit starts a new load, while crop and radius only repaint the image already
 * held. Each load takes a new generation number, clears the image, and hands the file name and
 * limit to a pool task. That task decodes with the static decode and posts the image back to the
 * application object's thread. There, finish drops any result whose generation is no longer the
 * newest. paint then scales the image to fit or cover the item, centres it, and clips it to
 * rounded corners when a radius is set.
 */
#include "pages/chat/media_picture.h"

#include <QCoreApplication>
#include <QImageReader>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QThreadPool>

namespace vorn::ui {

MediaPicture::MediaPicture(QQuickItem* parent) : QQuickPaintedItem(parent) { setAntialiasing(true); }

MediaPicture::~MediaPicture() = default;

void MediaPicture::setSource(const QUrl& source) {
  if (source_ == source) return;
  source_ = source;
  emit sourceChanged();
  // A new source needs a new decode. The old image is dropped inside load, not here.
  load();
}

void MediaPicture::setMaxDecodeSize(int pixels) {
  if (max_decode_ == pixels) return;
  max_decode_ = pixels;
  emit maxDecodeSizeChanged();
  // The held image was scaled for the old limit, so a different limit must decode the file again.
  load();
}

void MediaPicture::setCrop(bool crop) {
  if (crop_ == crop) return;
  crop_ = crop;
  emit cropChanged();
  // Crop changes only how the held image is placed, so a repaint is enough and nothing is decoded.
  update();
}

void MediaPicture::setRadius(qreal radius) {
  if (radius_ == radius) return;
  radius_ = radius;
  emit radiusChanged();
  update();
}

QImage MediaPicture::decode(const QString& file, int maxSide) {
  QImageReader reader(file);
  reader.setAutoTransform(true);
  QSize size = reader.size();
  // Scales only when the reader knows the size and the longer side is over the limit. For example,
  // 4000x3000 with maxSide 1024 becomes 1024x768. A maxSide of 0 or less means no limit.
  if (size.isValid() && maxSide > 0 && std::max(size.width(), size.height()) > maxSide) {
    size.scale(maxSide, maxSide, Qt::KeepAspectRatio);
    // For a very thin picture, one side can scale to 0. For example, 10000x1 gives 1024x0, which
    // becomes 1024x1 here, so the reader is never asked for an empty size.
    reader.setScaledSize(size.expandedTo(QSize(1, 1)));
  }
  QImage image = reader.read();
  // A format that cannot scale while reading (or does not say its size) is scaled after.
  if (!image.isNull() && maxSide > 0 && std::max(image.width(), image.height()) > maxSide) {
    image = image.scaled(maxSide, maxSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  }
  return image;
}

void MediaPicture::load() {
  // Any decode still running for an earlier load carries a smaller number, and finish will discard
  // it.
  const quint64 generation = ++generation_;
  // Clearing now keeps the previous picture from being drawn while the new one loads or after it
  // fails.
  image_ = QImage();
  if (source_.isEmpty()) {
    status_ = Null;
  } else if (!source_.isLocalFile()) {
    // Never an address to fetch: only files of the media cache are shown.
    status_ = Error;
  } else {
    status_ = Loading;
    const QString file = source_.toLocalFile();
    // Copied into locals so the pool thread reads no member of the item.
    const int maxSide = max_decode_;
    // The guarded pointer becomes null if the item is destroyed before the decoded image comes
    // back.
    QPointer<MediaPicture> self(this);
    QThreadPool::globalInstance()->start([self, generation, file, maxSide] {
      // Runs on a pool thread. decode is static and touches no state of the item.
      QImage image = decode(file, maxSide);
      // Queued to the application object, so finish runs on that object's thread and not on the
      // pool thread.
      QMetaObject::invokeMethod(
          qApp, [self, generation, image = std::move(image)]() mutable {
            if (self) self->finish(generation, std::move(image));
          },
          Qt::QueuedConnection);
    });
  }
  // Every branch above changed the status, so one signal and one repaint cover all three.
  emit statusChanged();
  update();
}

void MediaPicture::finish(quint64 generation, QImage image) {
  // A stale result is dropped. For example, if the source changes twice, the first decode
  // (generation 1) may arrive when generation_ is already 2.
  if (generation != generation_) return;
  image_ = std::move(image);
  // decode returns a null image when the file cannot be read or decoded, and that becomes the
  // error status.
  status_ = image_.isNull() ? Error : Ready;
  emit statusChanged();
  update();
}

void MediaPicture::paint(QPainter* painter) {
  // Returns with nothing drawn while loading, on error, or when the item has no area.
  if (image_.isNull() || width() <= 0 || height() <= 0) return;
  const QRectF box(0, 0, width(), height());
  QSizeF drawn = image_.size();
  // Worked example with a 200x100 image in a 100x100 box. Crop expands it to 200x100, which
  // overflows by 50 on each side. Fit gives 100x50, with 25 left empty above and below.
  drawn.scale(box.size(), crop_ ? Qt::KeepAspectRatioByExpanding : Qt::KeepAspectRatio);
  const QRectF target(box.center().x() - drawn.width() / 2, box.center().y() - drawn.height() / 2, drawn.width(),
                      drawn.height());
  painter->setRenderHint(QPainter::SmoothPixmapTransform);
  painter->setRenderHint(QPainter::Antialiasing);
  if (radius_ > 0) {
    QPainterPath clip;
    // The rounded rectangle is the part of the box the picture covers. When fitting, the corners
    // round on the picture itself; when cropping, they round on the box.
    clip.addRoundedRect(box.intersected(target), radius_, radius_);
    painter->setClipPath(clip);
  }
  painter->drawImage(target, image_);
}

}  // namespace vorn::ui
