// A room's pictures, videos and files: picking an attachment, checking it against the media
// budget, recompressing pictures and making thumbnails, uploading and sending it with the
// progress dialog; the room's fetches of media for bubbles and the viewer; opening a file
// with the desktop (a private copy, only types the opener accepts; others offer Save) and
// saving media where the user chooses; the video page's state.
#pragma once

#include <QObject>
#include <QUrl>
#include <optional>

#include "pages/chat/chat_settings.h"
#include "pages/chat/file_picker.h"
#include "pages/chat/media_fetches.h"
#include "pages/core/ui_core.h"
#include "vorn/proto/VornAPI.pb.h"
#include "vorn_vpn_kit/src/api_error.h"
#include "vorn_vpn_kit/src/utils/reason.h"

namespace vorn::ui {

class ChatRoomPageState;
class Tr;

// The video page: the download, then the player (QML) reports whether it could open the file.
class VideoPageState : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool downloading READ downloading NOTIFY changed)
  Q_PROPERTY(bool failed READ failed NOTIFY changed)
  Q_PROPERTY(bool initialized READ initialized NOTIFY changed)
  // Why the video could not be downloaded, in the user's language (empty otherwise).
  Q_PROPERTY(QString failureReason READ failureReason NOTIFY changed)
  // The cached file, empty until downloaded.
  Q_PROPERTY(QUrl source READ source NOTIFY changed)

 public:
  VideoPageState(MediaCache& cache, const QString& path, const Tr& tr, QObject* parent);

  bool downloading() const { return downloading_; }
  bool failed() const { return failed_; }
  bool initialized() const { return initialized_; }
  QString failureReason() const { return failure_reason_; }
  QUrl source() const { return source_; }

  // The player opened the file / could not.
  Q_INVOKABLE void playerLoaded();
  Q_INVOKABLE void playerFailed();
  // "03:07", "1:02:03".
  Q_INVOKABLE QString formatDuration(qint64 milliseconds) const;

 signals:
  void changed();

 private:
  bool downloading_ = true;
  bool failed_ = false;
  bool initialized_ = false;
  QString failure_reason_;
  QUrl source_;
};

class ChatRoomMedia : public QObject {
  Q_OBJECT
  // The file picker and the save dialog.
  Q_PROPERTY(vorn::ui::FilePicker* picker READ picker CONSTANT)

 public:
  ChatRoomMedia(UiCore& core, const ChatSettings& settings, ChatRoomPageState& room);

  // The room's fetch of a message's media path (extracted here).
  Q_INVOKABLE vorn::ui::MediaFetch* fetch(const QString& mediaPath);
  // A message that arrived by push: its media and its thumbnail are fetched ahead.
  void precache(const vorn::ChatMessageItem& message);

  FilePicker* picker() { return &picker_; }

  // The attach button: the picker opens a moment later (`filePickRequested`), once the
  // keyboard has let go.
  Q_INVOKABLE void showMediaPicker();
  // What the picker chose (nothing happens for an empty choice).
  Q_INVOKABLE void sendPicked(const QUrl& file);
  void sendFile(const QString& path);

  // A file card's tap: the file, copied privately, to the desktop's opener.
  Q_INVOKABLE void openFile(const QString& messageId);
  // The Save action: the file, then the save dialog (`saveAsRequested`), then `saveTo` with
  // the place chosen.
  void saveMedia(const vorn::ChatMessageItem& message);
  Q_INVOKABLE void saveMessage(const QString& messageId);
  Q_INVOKABLE void saveTo(const QUrl& target);

  // The picture viewer (paths as the bubble shows them) and the video page.
  Q_INVOKABLE void showFullScreenImage(const QString& path, const QString& fallback);
  Q_INVOKABLE void playVideo(const QString& mediaPath);

  MediaFetches& fetches() { return fetches_; }

 signals:
  void filePickRequested();
  void saveAsRequested(const QString& suggestedName);
  // The opener refuses the file's type; the page offers Save.
  void openRefused(const QString& messageId, const QString& fileName, const QString& text);
  void viewerRequested(const QString& path, const QString& fallback);
  // The video page's state, owned by the room until the page closes.
  void videoRequested(QObject* video);

 private:
  struct Picked {
    QString path;
    QString name;
    QString ext;
    QByteArray bytes;
  };

  void sendPicture(Picked picked);
  void uploadPicture(Picked picked, QString mime);
  void sendVideo(Picked picked, QString ownThumbnail);
  void sendUploaded(const QString& type, const QString& content, const QString& mediaPath,
                    const QString& thumbnailPath);
  void uploadThumbnail(std::optional<QByteArray> jpeg, std::function<void(QString path)> next);
  void downloadAndOpenFile(const QString& messageId, const QString& mediaPath, const QString& fileName);
  // A send that failed: the room's short message says why.
  void fail(const Reason& why);
  void fail(const ApiError& error);
  // A reason in the user's language.
  QString said(const Reason& why) const;
  void tooLarge();
  void status(const char* key);
  void snack(const QString& text);
  bool gone() const;
  QString t(const char* key, const QVariantMap& args = {}) const;

  UiCore& core_;
  ChatSettings settings_;
  ChatRoomPageState& room_;
  MediaFetches fetches_;
  FilePicker picker_;
  std::optional<QString> save_source_;
};

}  // namespace vorn::ui
