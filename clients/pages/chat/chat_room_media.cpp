/*
 * Carries a room's attachments from the picker to a sent message. A file is checked against the
 * media budget and read. Pictures may be recompressed and get a thumbnail; videos get a natively
 * made thumbnail. Each piece is uploaded through the chat API, and the resulting paths go into one
 * media message. The same class downloads media through the shared cache to open a private copy
 * with the desktop or to save it where the user picks, and builds the video page's state. Every
 * step reports through the room's HUD and snack bar, and checks the room's disposed flag before
 * touching the page.
 */
#include "pages/chat/chat_room_media.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QQmlEngine>
#include <QTimer>

#include "pages/chat/chat_room_page_state.h"
#include "pages/chat/file_size.h"
#include "pages/chat/media_kinds.h"
#include "pages/core/chat_api.h"
#include "pages/core/ui_log.h"
#include "services/native_platform_bridge.h"
#include "src/utils/tr.h"
#include "vorn/runtime_dir.h"
#include "vorn_vpn_kit/src/media_cache.h"
#include "vorn_vpn_kit/src/utils/private_files.h"

namespace vorn::ui {
namespace {

// The MIME type for jpg and jpeg pictures, recompressed pictures and every thumbnail upload.
const QString kJpeg = QStringLiteral("image/jpeg");

// Names a thumbnail after the current time in milliseconds: at 1234 ms this gives
// "thumb_1234.jpg". Two thumbnails made in the same millisecond share a name.
QString thumbnailName() {
  return QStringLiteral("thumb_%1.jpg").arg(QDateTime::currentMSecsSinceEpoch());
}

// The whole of a cached file (its size is bounded by what one download answer carries).
Result<QByteArray, Reason> readWhole(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return err(unreadableFile(path, f.errorString()));
  QByteArray bytes = f.readAll();
  // A read error after a successful open still fails the whole call, so a partial buffer is never
  // returned.
  if (f.error() != QFileDevice::NoError) return err(unreadableFile(path, f.errorString()));
  return bytes;
}

// A configured directory is used as it stands. Otherwise the user runtime directory is used, and
// its failure message becomes both the reason's detail and its text.
Result<QString, Reason> openDirectory(const QString& configured) {
  if (!configured.isEmpty()) return configured;
  auto dir = vorn::user_runtime_dir();
  if (!dir) {
    const QString why = QString::fromStdString(dir.error().message());
    return err(Reason(QStringLiteral("reason_noPrivateFolder"), {{QStringLiteral("detail"), why}}, why));
  }
  return QString::fromStdString(*dir);
}

}  // namespace

// The download starts as soon as the object exists. Its one answer clears downloading_ and sets
// either source_ or failed_ with a translated reason. tr is read by reference when the answer
// comes, so it must still exist then.
VideoPageState::VideoPageState(MediaCache& cache, const QString& path, const Tr& tr, QObject* parent)
    : QObject(parent) {
  cache.getFile(path, this, [this, &tr](Result<QString, Reason> file) {
    downloading_ = false;
    if (file) {
      source_ = QUrl::fromLocalFile(*file);
    } else {
      failed_ = true;
      failure_reason_ = tr.reason(file.error());
    }
    emit changed();
  });
}

void VideoPageState::playerLoaded() {
  // A load reported after a failure, or a second load, changes nothing.
  if (initialized_ || failed_) return;
  initialized_ = true;
  emit changed();
}

// Failure wins over an earlier load: initialized_ is cleared so the page stops treating the player
// as ready.
void VideoPageState::playerFailed() {
  if (failed_) return;
  failed_ = true;
  initialized_ = false;
  emit changed();
}

QString VideoPageState::formatDuration(qint64 milliseconds) const { return vorn::ui::formatDuration(milliseconds); }

// The room is the parent, so this object dies with it. picker_ is a member, so it gets C++
// ownership to keep QML's garbage collector from deleting it. The picker's choices lead straight
// to sendPicked and saveTo.
ChatRoomMedia::ChatRoomMedia(UiCore& core, const ChatSettings& settings, ChatRoomPageState& room)
    : QObject(&room),
      core_(core),
      settings_(settings),
      room_(room),
      fetches_(core.chat.mediaCache(), core.tr, this),
      picker_(settings.pickerFolder, settings.zone) {
  QQmlEngine::setObjectOwnership(&picker_, QQmlEngine::CppOwnership);
  connect(&picker_, &FilePicker::picked, this, &ChatRoomMedia::sendPicked);
  connect(&picker_, &FilePicker::saveChosen, this, &ChatRoomMedia::saveTo);
}

// Empty args are passed as a null QVariant rather than an empty map.
QString ChatRoomMedia::t(const char* key, const QVariantMap& args) const {
  return core_.tr.t(QString::fromLatin1(key), args.isEmpty() ? QVariant() : QVariant(args));
}

// Every asynchronous answer uses this check, because the room may have been disposed while a
// request was out.
bool ChatRoomMedia::gone() const { return room_.disposed_; }

void ChatRoomMedia::snack(const QString& text) {
  if (!gone()) emit room_.snackBarRequested(text);
}

// Only the HUD text changes; whether the HUD shows is left to showHud and dismissHud.
void ChatRoomMedia::status(const char* key) {
  room_.hud_text_ = t(key);
  emit room_.hudChanged();
}

// The path is reduced with extractMediaPath before the lookup, as every other media path in this
// class is.
MediaFetch* ChatRoomMedia::fetch(const QString& mediaPath) { return fetches_.fetch(extractMediaPath(mediaPath)); }

// The media path is preferred and the thumbnail stands in when there is none. For media "" and
// thumbnail "t", only "t" is prefetched, once.
void ChatRoomMedia::precache(const vorn::ChatMessageItem& message) {
  const QString media = extractMediaPath(QString::fromStdString(message.media_path()));
  const QString thumbnail = extractMediaPath(QString::fromStdString(message.media_thumbnail_path()));
  const QString primary = media.isEmpty() ? thumbnail : media;
  fetches_.prefetch(primary);
  if (!thumbnail.isEmpty() && thumbnail != primary) fetches_.prefetch(thumbnail);
}

void ChatRoomMedia::showMediaPicker() {
  // The delay is settings_.timings.pickerDelay. The room may be disposed before it ends, so
  // nothing opens then.
  QTimer::singleShot(settings_.timings.pickerDelay, this, [this] {
    if (gone()) return;
    picker_.openPicker();
    emit filePickRequested();
  });
}

void ChatRoomMedia::sendPicked(const QUrl& file) {
  if (file.isEmpty()) return;
  // A URL that is not a local file is passed on in its string form.
  sendFile(file.isLocalFile() ? file.toLocalFile() : file.toString());
}

void ChatRoomMedia::tooLarge() {
  room_.dismissHud();
  snack(t("chat_fileTooLarge", {{QStringLiteral("max"), budgetInMiB(settings_.mediaBudget)}}));
}

void ChatRoomMedia::fail(const Reason& why) {
  room_.dismissHud();
  snack(t("chat_sendFailed", {{QStringLiteral("error"), said(why)}}));
}

void ChatRoomMedia::fail(const ApiError& error) { fail(apiReason(error)); }

QString ChatRoomMedia::said(const Reason& why) const { return core_.tr.reason(why); }

// The steps in order are: existence, the size against the budget, the HUD text for the kind, a
// bounded read, then one of the three send paths. Each early failure reports through fail or
// tooLarge, which both dismiss the HUD.
void ChatRoomMedia::sendFile(const QString& path) {
  const QFileInfo info(path);
  Picked picked{info.absoluteFilePath(), info.fileName(), fileExtension(info.fileName()), {}};
  if (!info.isFile()) {
    return fail(Reason(QStringLiteral("chat_fileNotFound"), {{QStringLiteral("name"), info.fileName()}},
                       QStringLiteral("文件不存在: ") + picked.path));
  }
  // The budget is checked before anything is read: what exceeds it could not travel.
  if (info.size() > settings_.mediaBudget) return tooLarge();
  // The kind comes from the extension alone, not from the file's contents.
  const MediaKind kind = mediaKindOf(picked.ext);
  room_.showHud(t(kind == MediaKind::video ? "chat_uploadingVideo"
                  : kind == MediaKind::picture ? "chat_compressingImage"
                                               : "chat_uploadingFile"));
  QFile f(picked.path);
  if (!f.open(QIODevice::ReadOnly)) return fail(unreadableFile(picked.path, f.errorString()));
  // The file may have grown since its size was read: never more than one byte past the budget.
  picked.bytes = f.read(settings_.mediaBudget + 1);
  if (f.error() != QFileDevice::NoError) return fail(unreadableFile(picked.path, f.errorString()));
  // With a budget of 10 bytes, up to 11 are read. Reading 11 means the file grew past the budget,
  // so it is refused.
  if (picked.bytes.size() > settings_.mediaBudget) return tooLarge();
  switch (kind) {
    case MediaKind::picture: return sendPicture(std::move(picked));
    case MediaKind::video: {
      status("chat_extractingThumbnail");
      // The path is copied first because picked is moved into the callback built in the same
      // call's arguments.
      const QString path = picked.path;
      // For a video the thumbnail is made first, then uploaded, then the video itself is uploaded.
      // A missing thumbnail does not stop the video.
      NativePlatformBridge::videoThumbnail(path, this, [this, picked = std::move(picked)](std::optional<QByteArray> jpeg) mutable {
        uploadThumbnail(std::move(jpeg), [this, picked = std::move(picked)](QString thumb) mutable {
          sendVideo(std::move(picked), thumb);
        });
      });
      return;
    }
    case MediaKind::file: {
      status("chat_uploadingFile");
      const QByteArray bytes = picked.bytes;
      const QString name = picked.name;
      core_.chat.chatUploadMedia(bytes, name, bytes.size(), mimeTypeForExtension(picked.ext), this,
                                 [this, name, size = bytes.size()](Result<vorn::ChatMediaUploadResponse, ApiError> r) {
                                   if (!r) return fail(r.error());
                                   // A file message's content is "name|size", with the size
                                   // already formatted for display.
                                   sendUploaded(QStringLiteral("file"), name + QLatin1Char('|') + formatFileSize(size),
                                                QString::fromStdString(r->media_path()), QString());
                                 });
      return;
    }
  }
}

// HEIC, HEIF and JPEG pictures are uploaded as they are, with MIME "image/heic", "image/heif" or
// image/jpeg. Any other picture is recompressed to JPEG at quality 85 first.
void ChatRoomMedia::sendPicture(Picked picked) {
  const QString ext = picked.ext;
  if (ext == QLatin1String("heic") || ext == QLatin1String("heif") || ext == QLatin1String("jpg") ||
      ext == QLatin1String("jpeg")) {
    status("chat_preparingImage");
    const QString mime = (ext == QLatin1String("heic") || ext == QLatin1String("heif")) ? QStringLiteral("image/") + ext : kJpeg;
    return uploadPicture(std::move(picked), mime);
  }
  status("chat_compressingImage");
  const QString path = picked.path;
  NativePlatformBridge::compressImage(
      path, 85, std::nullopt, std::nullopt, this, [this, picked = std::move(picked)](std::optional<QByteArray> jpeg) mutable {
        // If recompressing fails or yields nothing, the original bytes go up under "image/" plus
        // their extension. A png gives "image/png".
        if (jpeg && !jpeg->isEmpty()) {
          // Recompressing can make a picture larger; what travels must fit all the same.
          if (jpeg->size() > settings_.mediaBudget) return tooLarge();
          picked.bytes = std::move(*jpeg);
          picked.ext = QStringLiteral("jpg");
          return uploadPicture(std::move(picked), kJpeg);
        }
        const QString mime = QStringLiteral("image/") + picked.ext;
        uploadPicture(std::move(picked), mime);
      });
}

// Everything from the first dot onward is replaced by the extension. "a.b.png" recompressed
// becomes "a.jpg", and "photo" with no dot becomes "photo.jpg".
void ChatRoomMedia::uploadPicture(Picked picked, QString mime) {
  const qsizetype dot = picked.name.indexOf(QLatin1Char('.'));
  const QString uploadName = (dot < 0 ? picked.name : picked.name.left(dot)) + QLatin1Char('.') + picked.ext;
  status("chat_uploadingImage");
  // The thumbnail comes from the picked file, never from the recompressed bytes.
  const QString path = picked.path;
  // Order: a 75-quality 600×600 JPEG thumbnail is made, then uploaded, then the picture is
  // uploaded, and only then is the message sent with both paths. The bytes are moved into the
  // outer callback and copied into the inner ones.
  NativePlatformBridge::compressImage(
      path, 75, 600, 600, this,
      [this, bytes = std::move(picked.bytes), uploadName, mime](std::optional<QByteArray> jpeg) {
        uploadThumbnail(std::move(jpeg), [this, bytes, uploadName, mime](QString thumb) {
          core_.chat.chatUploadMedia(bytes, uploadName, bytes.size(), mime, this,
                                     [this, thumb](Result<vorn::ChatMediaUploadResponse, ApiError> r) {
                                       if (!r) return fail(r.error());
                                       sendUploaded(QStringLiteral("image"), QString(),
                                                    QString::fromStdString(r->media_path()), thumb);
                                     });
        });
      });
}

void ChatRoomMedia::uploadThumbnail(std::optional<QByteArray> jpeg, std::function<void(QString path)> next) {
  // A thumbnail that cannot be made or uploaded never stops the send.
  if (!jpeg || jpeg->isEmpty()) return next(QString());
  // Upload failure does not stop the send either: next then gets an empty path.
  const QByteArray bytes = std::move(*jpeg);
  core_.chat.chatUploadMedia(bytes, thumbnailName(), bytes.size(), kJpeg, this,
                             [next](Result<vorn::ChatMediaUploadResponse, ApiError> r) {
                               next(r ? QString::fromStdString(r->media_path()) : QString());
                             });
}

// The upload's MIME is "video/" plus the extension. The message content is only the formatted
// size.
void ChatRoomMedia::sendVideo(Picked picked, QString ownThumbnail) {
  status("chat_uploadingVideo");
  const QByteArray bytes = std::move(picked.bytes);
  core_.chat.chatUploadMedia(
      bytes, picked.name, bytes.size(), QStringLiteral("video/") + picked.ext, this,
      [this, size = bytes.size(), ownThumbnail](Result<vorn::ChatMediaUploadResponse, ApiError> r) {
        if (!r) return fail(r.error());
        // The thumbnail made on the device wins. The server's thumbnail path is used only when
        // none was uploaded.
        const QString thumb = ownThumbnail.isEmpty() ? QString::fromStdString(r->thumbnail_path()) : ownThumbnail;
        sendUploaded(QStringLiteral("video"), formatFileSize(size), QString::fromStdString(r->media_path()), thumb);
      });
}

// Called by every send path once its uploads have succeeded. On success the HUD goes away, and the
// room shows the stored message only if it is still live.
void ChatRoomMedia::sendUploaded(const QString& type, const QString& content, const QString& mediaPath,
                                 const QString& thumbnailPath) {
  status("chat_sending");
  // Media messages carry no mentions and no reply target.
  ChatMessageDraft message;
  message.messageType = type;
  message.roomId = room_.roomId();
  message.content = content;
  message.mediaPath = mediaPath;
  message.mediaThumbnailPath = thumbnailPath;
  core_.chat.chatSendMessage(message, this, [this](Result<vorn::ChatSendMessageResponse, ApiError> r) {
    if (!r) return fail(r.error());
    room_.dismissHud();
    if (!gone() && r->has_message()) room_.insertMessage(r->message());
  });
}

// An unknown or unparsable id does nothing. The name shown on the file card is the name the copy
// gets.
void ChatRoomMedia::openFile(const QString& messageId) {
  const auto id = room_.parseId(messageId);
  const auto* message = id ? room_.messages_.find(*id) : nullptr;
  if (!message) return;
  downloadAndOpenFile(messageId, QString::fromStdString(message->media_path()),
                      fileCardParts(QString::fromStdString(message->content())).name);
}

// Pipeline: the cached download, a private directory, a whole read, an atomic write of the copy,
// the opener's check, then the opener. Each failure after the download becomes an "open failed"
// snack naming the file.
void ChatRoomMedia::downloadAndOpenFile(const QString& messageId, const QString& mediaPath, const QString& fileName) {
  const QString p = extractMediaPath(mediaPath);
  if (p.isEmpty()) return;
  room_.showHud(t("chat_downloadingFile"));
  core_.chat.mediaCache().getFile(p, this, [this, messageId, fileName](Result<QString, Reason> file) {
    room_.dismissHud();
    if (!file) return snack(t("chat_fileDownloadFailed", {{QStringLiteral("error"), said(file.error())}}));
    // Only the name's last component, so the copy always lands in the private directory.
    const QString name = reducedFileName(fileName);
    // The download worked: what fails from here on is the opening.
    auto failed = [this, name](const Reason& why) {
      snack(t("chat_openFailed", {{QStringLiteral("name"), name}, {QStringLiteral("error"), said(why)}}));
    };
    auto dir = openDirectory(settings_.openDirectory);
    if (!dir) return failed(dir.error());
    auto bytes = readWhole(*file);
    if (!bytes) return failed(bytes.error());
    // Written 0600, never executable, replacing an older copy of that name.
    const QString copy = *dir + QLatin1Char('/') + name;
    if (auto written = writeFileAtomicallyFor(copy, *bytes); !written) return failed(written.error());
    if (auto openable = NativePlatformBridge::checkOpenable(copy); !openable) {
      // A copy the opener refuses is deleted rather than left in the private directory. The page
      // then offers Save through openRefused.
      QFile::remove(copy);
      core_.log.w(QStringLiteral("拒绝打开聊天文件: ") + openable.error().log, QStringLiteral("Chat"));
      if (!gone()) emit openRefused(messageId, name, t("chat_openRefused", {{QStringLiteral("name"), name}}));
      return;
    }
    // The opener's verdict comes when it ends: a type no program takes is said then.
    if (auto opened = NativePlatformBridge::openFile(copy, this, failed); !opened) return failed(opened.error());
  });
}

// An unknown or unparsable id does nothing.
void ChatRoomMedia::saveMessage(const QString& messageId) {
  const auto id = room_.parseId(messageId);
  if (const auto* message = id ? room_.messages_.find(*id) : nullptr) saveMedia(*message);
}

void ChatRoomMedia::saveMedia(const vorn::ChatMessageItem& message) {
  const QString p = extractMediaPath(QString::fromStdString(message.media_path()));
  // File messages keep the name from their card; other media are named after the last component of
  // their media path.
  const QString name = message.message_type() == "file"
                           ? reducedFileName(fileCardParts(QString::fromStdString(message.content())).name)
                           : reducedFileName(p);
  room_.showHud(t("chat_downloading"));
  core_.chat.mediaCache().getFile(p, this, [this, name](Result<QString, Reason> file) {
    room_.dismissHud();
    if (!file) return snack(t("chat_downloadFailed", {{QStringLiteral("error"), said(file.error())}}));
    // The cached path is kept for saveTo, which the picker calls once the user picks a place.
    save_source_ = *file;
    if (gone()) return;
    picker_.openSaver(name);
    emit saveAsRequested(name);
  });
}

void ChatRoomMedia::saveTo(const QUrl& target) {
  // The stored source is taken and cleared at once. A cancelled dialog, which gives an empty
  // target, or a second call cannot reuse it.
  const auto source = std::exchange(save_source_, std::nullopt);
  if (!source || target.isEmpty()) return;
  auto failed = [this](const Reason& why) { snack(t("chat_saveFailed", {{QStringLiteral("error"), said(why)}})); };
  auto bytes = readWhole(*source);
  if (!bytes) return failed(bytes.error());
  const QString path = target.isLocalFile() ? target.toLocalFile() : target.toString();
  // Written with FileAccess::asReplaced, unlike the private open copy, which uses the default
  // access.
  if (auto written = writeFileAtomicallyFor(path, *bytes, FileAccess::asReplaced); !written) return failed(written.error());
}

void ChatRoomMedia::showFullScreenImage(const QString& path, const QString& fallback) {
  emit viewerRequested(extractMediaPath(path), extractMediaPath(fallback));
}

// When settings name a missing video module, the page never opens and the snack names the module.
void ChatRoomMedia::playVideo(const QString& mediaPath) {
  if (!settings_.missingVideoModule.isEmpty()) {
    return snack(t("chat_videoUnavailable", {{QStringLiteral("module"), settings_.missingVideoModule}}));
  }
  // The page is parented to the room and gets C++ ownership, so QML cannot collect it; the room's
  // pageClosed deletes it.
  auto* page = new VideoPageState(core_.chat.mediaCache(), extractMediaPath(mediaPath), core_.tr, &room_);
  QQmlEngine::setObjectOwnership(page, QQmlEngine::CppOwnership);
  emit videoRequested(page);
}

}  // namespace vorn::ui
