// The chat calls of the screens over the UI core's API facade: each call goes to the
// facade's method of the same name, and its chat pushes come out as this object's.
#pragma once

#include "pages/core/chat_api.h"

namespace vorn::ui {

class VornApi;

// Marked final, so no subclass can override these forwards.
class ChatApiAdapter final : public ChatApi {
  Q_OBJECT

 public:
  // Takes the VornApi by reference without owning it. The push connection is made here, so pushes
  // are relayed from construction on.
  explicit ChatApiAdapter(VornApi& api, QObject* parent = nullptr);

  // Each override below keeps VornApi's argument order and takes done by value, so it can be moved
  // on.
  void chatRegister(const QString& userId, QObject* context, Done<vorn::ChatRegisterResponse> done) override;
  void chatGetRooms(QObject* context, Done<vorn::ChatRoomsResponse> done) override;
  void chatGetMessages(qint64 roomId, qint64 beforeMsgId, QObject* context,
                       Done<vorn::ChatMessagesResponse> done) override;
  void chatSendMessage(const ChatMessageDraft& message, QObject* context,
                       Done<vorn::ChatSendMessageResponse> done) override;
  void chatSendTextMessage(qint64 roomId, const QString& text, const QStringList& mentions, qint64 replyToMsgId,
                           QObject* context, Done<vorn::ChatSendMessageResponse> done) override;
  void chatPinMessage(qint64 messageId, bool pin, QObject* context, Done<vorn::ChatPinMessageResponse> done) override;
  void chatDeleteMessage(qint64 messageId, QObject* context, Done<vorn::ChatDeleteMessageResponse> done) override;
  void chatUploadMedia(const QByteArray& bytes, const QString& fileName, qint64 fileSize, const QString& mimeType,
                       QObject* context, Done<vorn::ChatMediaUploadResponse> done) override;
  void chatGetUserInfo(const QString& targetUserId, QObject* context, Done<vorn::ChatUserInfoResponse> done) override;
  void chatCreatePrivate(QObject* context, Done<vorn::ChatCreatePrivateResponse> done) override;
  void chatDownloadMedia(const QString& mediaPath, QObject* context, Done<vorn::ChatMediaDownloadResponse> done) override;
  void chatTransferToPrivate(qint64 sourceRoomId, const QString& targetUserId, QObject* context,
                             Done<vorn::ChatTransferToPrivateResponse> done) override;
  // Unlike the others, this call has no context or done and returns nothing.
  void chatMarkRead(qint64 roomId, qint64 lastReadMsgId) override;

 private:
  // Not owned; it must stay alive as long as the adapter does.
  VornApi& api_;
};

}  // namespace vorn::ui
