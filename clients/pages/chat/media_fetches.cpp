#include "pages/chat/media_fetches.h"

#include <QQmlEngine>

#include "vorn_vpn_kit/src/media_cache.h"

namespace vorn::ui {

void MediaFetch::finish(std::optional<QString> file) {
  if (done_) return;
  done_ = true;
  file_ = std::move(file);
  emit finished();
}

MediaFetch* MediaFetches::fetch(const QString& path) {
  if (auto it = fetches_.find(path); it != fetches_.end()) return it->second;
  auto* f = new MediaFetch(path, this);
  QQmlEngine::setObjectOwnership(f, QQmlEngine::CppOwnership);
  fetches_.emplace(path, f);
  if (path.isEmpty()) {
    f->finish(std::nullopt);
  } else {
    // A failed fetch shows the broken-image icon; why it failed is in the cache's log line.
    cache_.getFile(path, f, [f](Result<QString, Reason> file) {
      f->finish(file ? std::optional<QString>(*file) : std::nullopt);
    });
  }
  return f;
}

void MediaFetches::prefetch(const QString& path) {
  if (!path.isEmpty()) fetch(path);
}

}  // namespace vorn::ui
