/*
 * Forwards every ChatApi call unchanged to VornApi's method of the same name and re-emits
 * VornApi's chat pushes as its own. Each callback is moved on, not copied. Its context goes along
 * with it, so when done runs and for which object is up to VornApi. The adapter holds nothing but
 * the VornApi reference, so that object must outlive it.
 */
#include "pages/core/adapters/chat_api_adapter.h"

#include "vorn_vpn_kit/src/vorn_api.h"

namespace vorn::ui {

ChatApiAdapter::ChatApiAdapter(VornApi& api, QObject* parent) : ChatApi(parent), api_(api) {
  // A signal-to-signal connection re-emits each push with the same arguments. Qt drops it when
  // either object is destroyed.
  connect(&api_, &VornApi::chatPushReceived, this, &ChatApi::chatPushReceived);
}

// Callers get their answer only through done; nothing is returned here.
void ChatApiAdapter::chatRegister(const QString& userId, QObject* context, Done<vorn::ChatRegisterResponse> done) {
  api_.chatRegister(userId, context, std::move(done));
}

void ChatApiAdapter::chatGetRooms(QObject* context, Done<vorn::ChatRoomsResponse> done) {
  api_.chatGetRooms(context, std::move(done));
}

void ChatApiAdapter::chatGetMessages(qint64 roomId, qint64 beforeMsgId, QObject* context,
                                     Done<vorn::ChatMessagesResponse> done) {
  api_.chatGetMessages(roomId, beforeMsgId, context, std::move(done));
}

void ChatApiAdapter::chatSendMessage(const ChatMessageDraft& message, QObject* context,
                                     Done<vorn::ChatSendMessageResponse> done) {
  api_.chatSendMessage(message, context, std::move(done));
}

void ChatApiAdapter::chatSendTextMessage(qint64 roomId, const QString& text, const QStringList& mentions,
                                         qint64 replyToMsgId, QObject* context,
                                         Done<vorn::ChatSendMessageResponse> done) {
  api_.chatSendTextMessage(roomId, text, mentions, replyToMsgId, context, std::move(done));
}

void ChatApiAdapter::chatPinMessage(qint64 messageId, bool pin, QObject* context,
                                    Done<vorn::ChatPinMessageResponse> done) {
  api_.chatPinMessage(messageId, pin, context, std::move(done));
}

void ChatApiAdapter::chatDeleteMessage(qint64 messageId, QObject* context, Done<vorn::ChatDeleteMessageResponse> done) {
  api_.chatDeleteMessage(messageId, context, std::move(done));
}

void ChatApiAdapter::chatUploadMedia(const QByteArray& bytes, const QString& fileName, qint64 fileSize,
                                     const QString& mimeType, QObject* context,
                                     Done<vorn::ChatMediaUploadResponse> done) {
  api_.chatUploadMedia(bytes, fileName, fileSize, mimeType, context, std::move(done));
}

void ChatApiAdapter::chatGetUserInfo(const QString& targetUserId, QObject* context,
                                     Done<vorn::ChatUserInfoResponse> done) {
  api_.chatGetUserInfo(targetUserId, context, std::move(done));
}

void ChatApiAdapter::chatCreatePrivate(QObject* context, Done<vorn::ChatCreatePrivateResponse> done) {
  api_.chatCreatePrivate(context, std::move(done));
}

void ChatApiAdapter::chatDownloadMedia(const QString& mediaPath, QObject* context,
                                       Done<vorn::ChatMediaDownloadResponse> done) {
  api_.chatDownloadMedia(mediaPath, context, std::move(done));
}

// The arguments go through in the same order: source room first, then target user.
void ChatApiAdapter::chatTransferToPrivate(qint64 sourceRoomId, const QString& targetUserId, QObject* context,
                                           Done<vorn::ChatTransferToPrivateResponse> done) {
  api_.chatTransferToPrivate(sourceRoomId, targetUserId, context, std::move(done));
}

// The one call with no context or callback, so nothing reports back to the caller through it.
void ChatApiAdapter::chatMarkRead(qint64 roomId, qint64 lastReadMsgId) { api_.chatMarkRead(roomId, lastReadMsgId); }

}  // namespace vorn::ui
