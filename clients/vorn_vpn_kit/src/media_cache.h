// The files of the chat's pictures, videos and documents, downloaded once through the
// facade and kept in chat_media_cache (0700) of the per-user cache directory (AppPaths). A
// file is named by the SHA-256 of the whole media path, so different paths never share a
// file and no path can name the directory itself or a place outside it; it is written to a
// temporary name and renamed into place (0600, never executable), so a reader never sees
// half of it. Callers that ask for a path while its download runs share that download.
#pragma once

#include <QJSValue>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "vorn/proto/VornAPI.pb.h"
#include "vorn/result.h"
#include "vorn_vpn_kit/src/api_error.h"
#include "vorn_vpn_kit/src/utils/reason.h"
#include "vorn_vpn_kit/src/utils/serial_worker.h"

namespace vorn::ui {

class VornApi;

class MediaCache : public QObject {
  Q_OBJECT

 public:
  static constexpr auto kDirectoryName = "chat_media_cache";

  // The file's path, or why the media cannot be had (for a screen that names it).
  using Fetched = std::function<void(Result<QString, Reason> file)>;

  // The chat's download call: the reply, or why there is none, delivered on the event loop
  // and not at all once `context` is gone.
  using Download = std::function<void(const QString& mediaPath, QObject* context,
                                      std::function<void(Result<vorn::ChatMediaDownloadResponse, ApiError>)> done)>;

  // `directory` empty: chat_media_cache in the per-user cache directory.
  explicit MediaCache(VornApi& api, QString directory = {}, QObject* parent = nullptr);
  MediaCache(Download download, QString directory, QObject* parent = nullptr);
  ~MediaCache() override;

  // Every problem ends in a reason and, unless the server simply has no data, one warning.
  // `done` runs from the event loop, and not at all once `context` is gone.
  void getFile(const QString& mediaPath, QObject* context, Fetched done);
  // For QML: a promise of the file's path, or of null.
  Q_INVOKABLE QJSValue getFile(const QString& mediaPath);

  // The name of a media path's file: 64 lower-case hex digits.
  static QString fileName(const QString& mediaPath);

 private:
  struct Waiter {
    QPointer<QObject> context;
    bool bound = false;
    Fetched done;
  };

  Result<QString, Reason> directory();
  void lookup(const QString& mediaPath);
  void fail(const QString& mediaPath, const Reason& why);
  void finish(const QString& mediaPath, const Result<QString, Reason>& file);

  Download download_;
  QString configured_;
  std::optional<QString> directory_;
  std::map<QString, std::vector<Waiter>> pending_;
  SerialWorker writer_;
};

}  // namespace vorn::ui
