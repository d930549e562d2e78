/*
 * Builds the chat's media cache lazily on first use, with every download going back through this
 * object's chatDownloadMedia.
 */
#include "pages/core/chat_api.h"

#include "vorn_vpn_kit/src/media_cache.h"

namespace vorn::ui {

ChatApi::~ChatApi() = default;

MediaCache& ChatApi::mediaCache() {
  if (!media_cache_) {
    auto download = [this](const QString& mediaPath, QObject* context, auto done) {
      chatDownloadMedia(mediaPath, context, std::move(done));
    };
    // Parented to this object, so Qt deletes it together with the ChatApi.
    media_cache_ = new MediaCache(download, media_directory_, this);
  }
  return *media_cache_;
}

}  // namespace vorn::ui
