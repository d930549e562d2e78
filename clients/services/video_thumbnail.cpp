// Thumbnails of the videos the chat sends, made by ffmpegthumbnailer.
#include <filesystem>
#include <QDir>
#include <QImage>
#include <QTemporaryDir>
#include <memory>

#include "services/jpeg.h"
#include "services/native_platform_bridge.h"
#include "vorn/runtime_dir.h"
#include "vorn_vpn_kit/src/utils/bounded_process.h"

namespace vorn::ui {
namespace {

// Takes the first .png file in name order. If that file does not load as PNG, there is no
// thumbnail and no later file is tried. A loaded image is re-encoded as JPEG at quality 70.
std::optional<QByteArray> readThumbnail(const QString& dir) {
  const QFileInfoList entries = QDir(dir).entryInfoList(QDir::Files | QDir::NoDotAndDotDot, QDir::Name);
  for (const QFileInfo& entry : entries) {
    if (!entry.filePath().endsWith(QLatin1String(".png"))) continue;
    QImage image;
    if (!image.load(entry.filePath(), "PNG")) return std::nullopt;
    return encodeBaselineJpeg(image, 70);
  }
  return std::nullopt;
}

}  // namespace

void NativePlatformBridge::videoThumbnail(const QString& path, QObject* context, BytesDone done,
                                          const MediaSettings& settings) {
  // Hands the result to done through the event loop of context's thread, so the early failures
  // below never call done before videoThumbnail returns.
  auto give = [context, done](std::optional<QByteArray> result) {
    QMetaObject::invokeMethod(context, [done, result = std::move(result)] { done(result); }, Qt::QueuedConnection);
  };
  auto runtime = vorn::user_runtime_dir();
  if (!runtime) return give(std::nullopt);
  // The temporary directory is shared with the completion callback, so it lives until the tool has
  // finished and is removed when the last copy is reset.
  auto dir = std::make_shared<QTemporaryDir>(QString::fromStdString((std::filesystem::path(*runtime) / "vornvpn_thumb_XXXXXX").string()));
  if (!dir->isValid()) return give(std::nullopt);

  // Asks the tool for a PNG of size 600, written as t.png into that directory.
  const QStringList arguments{QStringLiteral("-i"), path,      QStringLiteral("-o"), dir->filePath(QStringLiteral("t.png")),
                              QStringLiteral("-s"), QStringLiteral("600"), QStringLiteral("-c"), QStringLiteral("png")};
  BoundedProcessLimits limits;
  limits.time = settings.thumbnail_limit;
  runBoundedProcess(QStringLiteral("ffmpegthumbnailer"), arguments, limits, context,
                    [dir, done](ProcessOutcome outcome) mutable {
                      std::optional<QByteArray> result;
                      if (outcome.succeeded()) result = readThumbnail(dir->path());
                      // The directory goes before anyone hears the result.
                      dir.reset();
                      done(result);
                    });
}

}  // namespace vorn::ui
