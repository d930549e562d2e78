/*
 * Shares media downloads by path. fetch returns the stored MediaFetch for a known path. For a new
 * path it creates one owned by MediaFetches, records it in fetches_ and starts the cache download,
 * whose callback finishes it.
 */
#include "pages/chat/media_fetches.h"

#include <QQmlEngine>

#include "src/utils/tr.h"
#include "vorn_vpn_kit/src/media_cache.h"

namespace vorn::ui {

void MediaFetch::finish(std::optional<QString> file, QString failureReason) {
  // Later calls are ignored, so the first finish fixes the outcome.
  if (done_) return;
  done_ = true;
  file_ = std::move(file);
  failure_reason_ = std::move(failureReason);
  emit finished();
}

MediaFetch* MediaFetches::fetch(const QString& path) {
  if (auto it = fetches_.find(path); it != fetches_.end()) return it->second;
  auto* f = new MediaFetch(path, this);
  // C++ ownership keeps QML's garbage collector from deleting a fetch that fetches_ still points
  // to.
  QQmlEngine::setObjectOwnership(f, QQmlEngine::CppOwnership);
  fetches_.emplace(path, f);
  // The empty path is stored as well, so it fails once and is then served from the map like any
  // other path.
  if (path.isEmpty()) {
    f->finish(std::nullopt);
  } else {
    // A failed fetch shows the broken-image icon with its reason; the cache logs it too.
    cache_.getFile(path, f, [f, this](Result<QString, Reason> file) {
      if (file) return f->finish(*file);
      f->finish(std::nullopt, tr_.reason(file.error()));
    });
  }
  return f;
}

void MediaFetches::prefetch(const QString& path) {
  if (!path.isEmpty()) fetch(path);
}

}  // namespace vorn::ui
