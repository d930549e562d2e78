/*
 * Picks the largest binary unit not above the value and prints one decimal. 1536 bytes gives 1536
 * / 1024 = "1.5 KB", and anything under 1024 shows the bare count.
 */
#include "pages/chat/file_size.h"

namespace vorn::ui {

QString formatFileSize(qint64 bytes) {
  constexpr qint64 kKiB = 1024, kMiB = kKiB * 1024, kGiB = kMiB * 1024;
  if (bytes < kKiB) return QStringLiteral("%1 B").arg(bytes);
  if (bytes < kMiB) return QStringLiteral("%1 KB").arg(static_cast<double>(bytes) / kKiB, 0, 'f', 1);
  if (bytes >= kGiB) return QStringLiteral("%1 GB").arg(static_cast<double>(bytes) / kGiB, 0, 'f', 1);
  return QStringLiteral("%1 MB").arg(static_cast<double>(bytes) / kMiB, 0, 'f', 1);
}

}  // namespace vorn::ui
