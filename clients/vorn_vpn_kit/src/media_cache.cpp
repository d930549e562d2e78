/*
 * Hands callers the local path of a chat media file, downloading it at most once per path at a
 * time. getFile queues a waiter under the media path in pending_, and only the first waiter for a
 * path starts lookup. lookup either finds a usable cached file or downloads the bytes and has
 * writer_ store them. Every outcome then reaches finish, which empties that path's entry and calls
 * each waiter whose context still lives. Even a cache hit or an early failure is delivered through
 * a queued call, so done never runs inside getFile.
 */
#include "vorn_vpn_kit/src/media_cache.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>

#include "vorn_vpn_kit/src/api_error.h"
#include "vorn_vpn_kit/src/js_promise.h"
#include "vorn_vpn_kit/src/utils/app_paths.h"
#include "vorn_vpn_kit/src/utils/logger.h"
#include "vorn_vpn_kit/src/utils/private_files.h"
#include "vorn_vpn_kit/src/vorn_api.h"

namespace vorn::ui {
namespace {

// The server answered, but with no bytes: there is nothing to show or save.
Reason noMedia() { return {QStringLiteral("chat_reasonNoMedia"), {}, QStringLiteral("服务器没有该文件的数据")}; }

}  // namespace

// The lambda captures api by reference, so the VornApi must outlive this cache and every download
// it has started.
MediaCache::MediaCache(VornApi& api, QString directory, QObject* parent)
    : MediaCache(
          [&api](const QString& mediaPath, QObject* context, auto done) {
            api.chatDownloadMedia(mediaPath, context, std::move(done));
          },
          std::move(directory), parent) {}

MediaCache::MediaCache(Download download, QString directory, QObject* parent)
    : QObject(parent), download_(std::move(download)), configured_(std::move(directory)) {}

MediaCache::~MediaCache() = default;

QString MediaCache::fileName(const QString& mediaPath) {
  // The SHA-256 digest of the path's UTF-8 bytes is written as hex, giving a fixed length for any
  // path, including a very long one.
  return QString::fromLatin1(QCryptographicHash::hash(mediaPath.toUtf8(), QCryptographicHash::Sha256).toHex());
}

void MediaCache::getFile(const QString& mediaPath, QObject* context, Fetched done) {
  // bound tells "no context given" apart from "context destroyed": the QPointer turns null when
  // the context dies, so a bound waiter with a null context is skipped, while an unbound waiter is
  // always called.
  Waiter waiter{QPointer<QObject>(context), context != nullptr, std::move(done)};
  // An empty path never enters pending_. It fails through a queued call so that it is still not
  // reported inside this call.
  if (mediaPath.isEmpty()) {
    QMetaObject::invokeMethod(
        this, [waiter] { if (!waiter.bound || waiter.context) waiter.done(err(noMedia())); }, Qt::QueuedConnection);
    return;
  }
  // fresh is true only for the first waiter of a path. Two calls for the same path before it
  // finishes therefore share one lookup, and both callbacks get the same result.
  auto [entry, fresh] = pending_.try_emplace(mediaPath);
  entry->second.push_back(std::move(waiter));
  if (fresh) lookup(mediaPath);
}

// The cache itself is the context, so the promise settles as long as the cache exists. A failure
// resolves to null instead of rejecting, and if no promise could be made an undefined value is
// returned.
QJSValue MediaCache::getFile(const QString& mediaPath) {
  auto promise = JsPromise::make(this);
  if (!promise) return {};
  const JsPromise p = *promise;
  getFile(mediaPath, this,
          [p](Result<QString, Reason> file) { p.resolve(file ? QVariant(*file) : QVariant::fromValue(nullptr)); });
  return p.promise();
}

// Only a successful result is kept in directory_, so a failed attempt is tried again on the next
// lookup.
Result<QString, Reason> MediaCache::directory() {
  if (directory_) return *directory_;
  QString dir = configured_;
  if (dir.isEmpty()) {
    // The cache is never emptied: it belongs on disk, not in the runtime directory's memory.
    auto cache = AppPaths::cacheDirectory();
    if (!cache) return err(cache.error());
    dir = *cache + QLatin1Char('/') + QLatin1String(kDirectoryName);
  }
  if (auto made = makePrivateDirectory(dir); !made) return err(made.error());
  directory_ = dir;
  return dir;
}

void MediaCache::lookup(const QString& mediaPath) {
  auto dir = directory();
  if (!dir) return fail(mediaPath, dir.error());
  const QString file = *dir + QLatin1Char('/') + fileName(mediaPath);
  // A file left empty by an earlier failure counts as missing.
  const QFileInfo info(file);
  // Only a regular file that is not a symbolic link and has at least one byte counts as a hit.
  // Anything else falls through to a fresh download whose write replaces it.
  if (info.isFile() && !info.isSymLink() && info.size() > 0) {
    QMetaObject::invokeMethod(this, [this, mediaPath, file] { finish(mediaPath, file); }, Qt::QueuedConnection);
    return;
  }
  download_(mediaPath, this, [this, mediaPath, file](Result<vorn::ChatMediaDownloadResponse, ApiError> reply) {
    if (!reply) return fail(mediaPath, apiReason(reply.error()));
    // No bytes goes straight to finish and not to fail, so this case logs no warning.
    if (reply->file_data().empty()) return finish(mediaPath, err(noMedia()));
    const QByteArray bytes(reply->file_data().data(), static_cast<qsizetype>(reply->file_data().size()));
    // The bytes are copied into the closure before the write is handed to writer_. finish or fail
    // runs afterwards with the write's result.
    writer_.run(
        this, [file, bytes] { return writeFileAtomicallyFor(file, bytes); },
        [this, mediaPath, file](Result<void, Reason> written) {
          if (!written) return fail(mediaPath, written.error());
          finish(mediaPath, file);
        });
  });
}

// A warning is logged first. finish is then queued, so a failure found while lookup runs inside
// getFile still reaches the waiters later.
void MediaCache::fail(const QString& mediaPath, const Reason& why) {
  Logger::w(QStringLiteral("媒体下载失败: %1 -> %2").arg(mediaPath, why.log), QStringLiteral("Chat"));
  QMetaObject::invokeMethod(this, [this, mediaPath, why] { finish(mediaPath, err(why)); }, Qt::QueuedConnection);
}

// The waiters are moved out and the entry is erased before any callback runs. A callback that asks
// for the same path again therefore starts a new lookup instead of joining the list being walked.
// A path with no entry is ignored.
void MediaCache::finish(const QString& mediaPath, const Result<QString, Reason>& file) {
  auto it = pending_.find(mediaPath);
  if (it == pending_.end()) return;
  std::vector<Waiter> waiters = std::move(it->second);
  pending_.erase(it);
  for (const Waiter& waiter : waiters) {
    if (!waiter.bound || waiter.context) waiter.done(file);
  }
}

}  // namespace vorn::ui
