// Images the chat sends: re-encoded as baseline JPEG, scaled down when they are larger than
// the chat asks for.
#include <QCoreApplication>
#include <QImage>
#include <QImageReader>
#include <QPointer>
#include <QThreadPool>
#include <cmath>

#include "services/jpeg.h"
#include "services/native_platform_bridge.h"

namespace vorn::ui {

// Runs on any thread and touches no shared state, which is why compressImage can call it from the
// pool.
std::optional<QByteArray> NativePlatformBridge::compressImageNow(const QString& path, int quality,
                                                                 std::optional<int> maxWidth,
                                                                 std::optional<int> maxHeight,
                                                                 const MediaSettings& settings) {
  // The limit counts only when maxWidth is given and positive. A zero or negative maxWidth, or
  // none at all, means no scaling.
  const bool limited = maxWidth && *maxWidth > 0;
  if (limited && !maxHeight) return std::nullopt;

  QImageReader reader(path);
  reader.setDecideFormatFromContent(true);
  // Stops the decode of an image that claims to be larger than the setting, in MiB. The read then
  // fails and none is returned.
  reader.setAllocationLimit(settings.image_allocation_limit_mb);
  QImage image = reader.read();
  if (image.isNull()) return std::nullopt;

  // A non-positive maxHeight also skips scaling. An image that already fits is re-encoded at its
  // own size.
  if (limited && *maxHeight > 0 && (image.width() > *maxWidth || image.height() > *maxHeight)) {
    // The smaller ratio keeps the aspect. For example, 4000x3000 into 1280x1280 gives min(0.32,
    // 0.427) = 0.32, which makes 1280x960.
    const double factor = std::min(static_cast<double>(*maxWidth) / image.width(),
                                   static_cast<double>(*maxHeight) / image.height());
    if (factor < 1) {
      // std::lround rounds half away from zero.
      const int width = static_cast<int>(std::max(1L, std::lround(image.width() * factor)));
      const int height = static_cast<int>(std::max(1L, std::lround(image.height() * factor)));
      // The aspect is already kept by the computed width and height. Ignoring it here stops Qt
      // from rounding a second time.
      image = image.scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
      if (image.isNull()) return std::nullopt;
    }
  }

  return encodeBaselineJpeg(image, quality);
}

void NativePlatformBridge::compressImage(const QString& path, int quality, std::optional<int> maxWidth,
                                         std::optional<int> maxHeight, QObject* context, BytesDone done,
                                         const MediaSettings& settings) {
  // Holds the context weakly, so a context destroyed while the pool works is seen as null.
  QPointer<QObject> target(context);
  QThreadPool::globalInstance()->start([=] {
    auto result = compressImageNow(path, quality, maxWidth, maxHeight, settings);
    // The context is only looked at on the application's thread, where it lives and dies.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [target, done, result = std::move(result)] {
          // When the context is gone, done is dropped and never runs.
          if (target) done(result);
        },
        Qt::QueuedConnection);
  });
}

}  // namespace vorn::ui
