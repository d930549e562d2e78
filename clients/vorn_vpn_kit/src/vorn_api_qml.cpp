// The facade's calls as QML makes them: the C++ calls, with each result handed to a promise.
#include <optional>

#include "vorn_vpn_kit/src/js_promise.h"
#include "vorn_vpn_kit/src/message_variant.h"
#include "vorn_vpn_kit/src/utils/logger.h"
#include "vorn_vpn_kit/src/vorn_api.h"

namespace vorn::ui {
namespace {

// Settles `promise` with the reply as a map, or rejects it with the failure's text.
template <class Reply>
VornApi::Done<Reply> settle(JsPromise promise) {
  // The returned callback holds the promise, so the promise is settled whenever the facade
  // finishes, long after the QML call has returned. A failed outcome rejects with the ApiError's
  // text; a successful one resolves with the reply converted by messageToVariant.
  return [promise](Result<Reply, ApiError> outcome) {
    if (!outcome) return promise.reject(outcome.error().text);
    promise.resolve(messageToVariant(*outcome));
  };
}

// Text for a refused id, e.g. "invalid id: abc" for a QVariant holding "abc"; the value is shown
// through QVariant::toString, so kinds without a text conversion show nothing after the colon.
QString invalidId(const QVariant& value) {
  return QStringLiteral("invalid id: ") + value.toString();
}

// A fresh promise for `owner`'s engine, handed to `call` as the function that settles it.
// `call` returns a text when what QML passed cannot be sent; the promise is then rejected
// with it and nothing is sent.
template <class Reply, class Call>
QJSValue promised(QObject* owner, Call call) {
  auto promise = JsPromise::make(owner);
  // When no promise can be made for owner, QML gets an undefined QJSValue and call never runs, so
  // no request is sent.
  if (!promise) return {};
  // call runs here, synchronously, which is why the callers' lambdas may capture their arguments
  // by reference; only the settling callback outlives this frame. A refusal rejects at once and
  // the promise is still returned below, so QML sees a rejected promise rather than an exception.
  if (std::optional<QString> refused = call(settle<Reply>(*promise))) promise->reject(*refused);
  return promise->promise();
}

using Refusal = std::optional<QString>;

}  // namespace

// Unlike the other calls there is no promise here: a bad id is only logged as a warning under the
// "Chat" tag and nothing is sent.
void VornApi::chatMarkRead(const QVariant& roomId, const QVariant& lastReadMsgId) {
  const auto room = idFromVariant(roomId);
  const auto last = idFromVariant(lastReadMsgId);
  if (!room || !last) {
    // Names the first failing id: a valid room means the last-read id failed, and when both fail,
    // the room id is the one named.
    Logger::w(QStringLiteral("chatMarkRead: ") + invalidId(room ? lastReadMsgId : roomId), QStringLiteral("Chat"));
    return;
  }
  chatMarkRead(*room, *last);
}

QJSValue VornApi::chatRegister(const QString& userId) {
  return promised<vorn::ChatRegisterResponse>(this, [&](auto done) -> Refusal {
    chatRegister(userId, this, done);
    return {};
  });
}

QJSValue VornApi::chatGetRooms() {
  return promised<vorn::ChatRoomsResponse>(this, [&](auto done) -> Refusal {
    chatGetRooms(this, done);
    return {};
  });
}

QJSValue VornApi::chatGetMessages(const QVariant& roomId, const QVariant& beforeMsgId) {
  return promised<vorn::ChatMessagesResponse>(this, [&](auto done) -> Refusal {
    const auto room = idFromVariant(roomId);
    const auto before = idFromVariant(beforeMsgId);
    // Same order as chatMarkRead: when both ids are bad the room id is reported, and no request
    // leaves.
    if (!room || !before) return invalidId(room ? beforeMsgId : roomId);
    chatGetMessages(*room, *before, this, done);
    return {};
  });
}

QJSValue VornApi::chatSendMessage(const QString& messageType, const QVariant& roomId, const QVariantMap& options) {
  return promised<vorn::ChatSendMessageResponse>(this, [&](auto done) -> Refusal {
    // A missing replyToMsgId key is read as 0, which then goes through the same id check as the
    // room.
    const QVariant replyToValue = options.value(QStringLiteral("replyToMsgId"), 0);
    const auto room = idFromVariant(roomId);
    const auto replyTo = idFromVariant(replyToValue);
    if (!room || !replyTo) return invalidId(room ? replyToValue : roomId);
    ChatMessageDraft draft;
    draft.messageType = messageType;
    draft.roomId = *room;
    // Missing keys give empty text or an empty list, since an invalid QVariant converts to empty
    // values.
    draft.content = options.value(QStringLiteral("content")).toString();
    draft.mediaPath = options.value(QStringLiteral("mediaPath")).toString();
    draft.mediaThumbnailPath = options.value(QStringLiteral("mediaThumbnailPath")).toString();
    draft.mentions = options.value(QStringLiteral("mentions")).toStringList();
    draft.replyToMsgId = *replyTo;
    chatSendMessage(draft, this, done);
    return {};
  });
}

QJSValue VornApi::chatSendTextMessage(const QVariant& roomId, const QString& text, const QStringList& mentions,
                                      const QVariant& replyToMsgId) {
  return promised<vorn::ChatSendMessageResponse>(this, [&](auto done) -> Refusal {
    const auto room = idFromVariant(roomId);
    const auto replyTo = idFromVariant(replyToMsgId);
    if (!room || !replyTo) return invalidId(room ? replyToMsgId : roomId);
    chatSendTextMessage(*room, text, mentions, *replyTo, this, done);
    return {};
  });
}

QJSValue VornApi::chatPinMessage(const QVariant& messageId, bool pin) {
  return promised<vorn::ChatPinMessageResponse>(this, [&](auto done) -> Refusal {
    const auto id = idFromVariant(messageId);
    if (!id) return invalidId(messageId);
    chatPinMessage(*id, pin, this, done);
    return {};
  });
}

QJSValue VornApi::chatDeleteMessage(const QVariant& messageId) {
  return promised<vorn::ChatDeleteMessageResponse>(this, [&](auto done) -> Refusal {
    const auto id = idFromVariant(messageId);
    if (!id) return invalidId(messageId);
    chatDeleteMessage(*id, this, done);
    return {};
  });
}

QJSValue VornApi::chatUploadMedia(const QByteArray& bytes, const QString& fileName, const QVariant& fileSize,
                                  const QString& mimeType) {
  return promised<vorn::ChatMediaUploadResponse>(this, [&](auto done) -> Refusal {
    const auto size = idFromVariant(fileSize);
    // The size goes through the id conversion too, but is refused with its own prefix, e.g.
    // "invalid file size: " followed by the value's text.
    if (!size) return QStringLiteral("invalid file size: ") + fileSize.toString();
    chatUploadMedia(bytes, fileName, *size, mimeType, this, done);
    return {};
  });
}

QJSValue VornApi::chatGetUserInfo(const QString& targetUserId) {
  return promised<vorn::ChatUserInfoResponse>(this, [&](auto done) -> Refusal {
    chatGetUserInfo(targetUserId, this, done);
    return {};
  });
}

QJSValue VornApi::chatCreatePrivate() {
  return promised<vorn::ChatCreatePrivateResponse>(this, [&](auto done) -> Refusal {
    chatCreatePrivate(this, done);
    return {};
  });
}

QJSValue VornApi::chatDownloadMedia(const QString& mediaPath) {
  return promised<vorn::ChatMediaDownloadResponse>(this, [&](auto done) -> Refusal {
    chatDownloadMedia(mediaPath, this, done);
    return {};
  });
}

QJSValue VornApi::chatTransferToPrivate(const QVariant& sourceRoomId, const QString& targetUserId) {
  return promised<vorn::ChatTransferToPrivateResponse>(this, [&](auto done) -> Refusal {
    const auto room = idFromVariant(sourceRoomId);
    if (!room) return invalidId(sourceRoomId);
    chatTransferToPrivate(*room, targetUserId, this, done);
    return {};
  });
}

}  // namespace vorn::ui
