// The support chat's calls as the chat screens make them: one request per method, each
// answered later on the UI thread with the reply's payload or the failure (the server's error
// text, or the local link's failure: "no response" when the link to the local service
// dropped), and not at all once `context` is gone; the read receipt, which is never answered;
// and the server's chat events as they are pushed. The API facade implements it.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

#include "vorn/proto/VornAPI.pb.h"
#include "vorn/result.h"
#include "vorn_vpn_kit/src/vorn_api.h"  // ChatMessageDraft

namespace vorn::ui {

class MediaCache;

class ChatApi : public QObject {
  Q_OBJECT

 public:
  template <class T>
  using Done = std::function<void(Result<T, ApiError>)>;

  using QObject::QObject;
  ~ChatApi() override;

  // The one media cache over these calls, made on first use: every picture, video and file
  // of the chat is downloaded through it.
  MediaCache& mediaCache();

  // An empty user id only asks whether this device is registered.
  virtual void chatRegister(const QString& userId, QObject* context, Done<vorn::ChatRegisterResponse> done) = 0;
  virtual void chatGetRooms(QObject* context, Done<vorn::ChatRoomsResponse> done) = 0;
  // Always 50 messages, newest first; before-message id 0 asks for the newest.
  virtual void chatGetMessages(qint64 roomId, qint64 beforeMsgId, QObject* context,
                               Done<vorn::ChatMessagesResponse> done) = 0;
  virtual void chatSendMessage(const ChatMessageDraft& message, QObject* context,
                               Done<vorn::ChatSendMessageResponse> done) = 0;
  virtual void chatSendTextMessage(qint64 roomId, const QString& text, const QStringList& mentions,
                                   qint64 replyToMsgId, QObject* context, Done<vorn::ChatSendMessageResponse> done) = 0;
  virtual void chatPinMessage(qint64 messageId, bool pin, QObject* context, Done<vorn::ChatPinMessageResponse> done) = 0;
  virtual void chatDeleteMessage(qint64 messageId, QObject* context, Done<vorn::ChatDeleteMessageResponse> done) = 0;
  virtual void chatUploadMedia(const QByteArray& bytes, const QString& fileName, qint64 fileSize,
                               const QString& mimeType, QObject* context, Done<vorn::ChatMediaUploadResponse> done) = 0;
  virtual void chatGetUserInfo(const QString& targetUserId, QObject* context, Done<vorn::ChatUserInfoResponse> done) = 0;
  virtual void chatCreatePrivate(QObject* context, Done<vorn::ChatCreatePrivateResponse> done) = 0;
  virtual void chatDownloadMedia(const QString& mediaPath, QObject* context,
                                 Done<vorn::ChatMediaDownloadResponse> done) = 0;
  virtual void chatTransferToPrivate(qint64 sourceRoomId, const QString& targetUserId, QObject* context,
                                     Done<vorn::ChatTransferToPrivateResponse> done) = 0;
  // Fire-and-forget: never answered, never failing.
  virtual void chatMarkRead(qint64 roomId, qint64 lastReadMsgId) = 0;

 protected:
  // Where the cache keeps its files (empty: chat_media_cache in the per-user runtime
  // directory); only before the cache's first use.
  void setMediaCacheDirectory(const QString& directory) { media_directory_ = directory; }

 signals:
  // Every chat push, after the push has been read; a listener that connects later sees only
  // later events.
  void chatPushReceived(const vorn::ChatPushEvent& event);

 private:
  QString media_directory_;
  MediaCache* media_cache_ = nullptr;
};

}  // namespace vorn::ui
