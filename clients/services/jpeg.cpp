/*
 * Encodes into an in-memory buffer as JPEG of the given quality, with progressive scan and
 * optimized writing turned off. A failed write gives none.
 */
#include "services/jpeg.h"

#include <QBuffer>
#include <QImageWriter>

namespace vorn::ui {

std::optional<QByteArray> encodeBaselineJpeg(const QImage& image, int quality) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, "jpeg");
  writer.setQuality(quality);
  writer.setProgressiveScanWrite(false);
  writer.setOptimizedWrite(false);
  if (!writer.write(image)) return std::nullopt;
  return bytes;
}

}  // namespace vorn::ui
