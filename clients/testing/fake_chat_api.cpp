/*
 * Serves the chat API from a shared in-process chat world: each method builds the request envelope
 * with a fresh request id and this fake's device id, then call records it, picks the answer (link
 * down, a queued failure, the world's reply or its error) and delivers it in a later event unless
 * its type is held. World pushes come in through a listener, are queued into a later event and can
 * be held. Tests inspect the recorded requests by type and release held replies and pushes in the
 * order they choose.
 */
#include "testing/fake_chat_api.h"

#include <QTimer>
#include <algorithm>

namespace vorn::ui::testing {

vorn::peers::ChatWorldOptions chatWorldOptions(const Clock& clock) {
  vorn::peers::ChatWorldOptions o;
  // The clock is captured by reference, so it must outlive the world built from these options.
  o.now_ms = [&clock] { return clock.now().toMSecsSinceEpoch(); };
  return o;
}

FakeChatApi::FakeChatApi(vorn::peers::ChatWorld& world, QString deviceId, QObject* parent)
    : ChatApi(parent), world_(world), device_(std::move(deviceId)) {
  // Each fake points its cache at its own temporary directory, removed with the fake.
  setMediaCacheDirectory(mediaCacheDirectory());
  // The world calls listeners inside the request that caused the event; the facade hands a
  // push on only after it has been read, so it arrives in a later event.
  listener_ = world_.add_listener([guard = QPointer<FakeChatApi>(this)](const vorn::PbMessage& push) {
    // The event is copied out of the envelope, since the queued delivery runs after the listener
    // call has returned.
    vorn::ChatPushEvent event = push.chat_push_event();
    QMetaObject::invokeMethod(
        guard.data(),
        [guard, event] {
          // The guard drops pushes that arrive after the fake is destroyed.
          if (!guard) return;
          if (guard->hold_pushes_) {
            guard->held_pushes_.push_back(event);
          } else {
            emit guard->chatPushReceived(event);
          }
        },
        Qt::QueuedConnection);
  });
}

// Unregisters so the world no longer calls into a destroyed fake.
FakeChatApi::~FakeChatApi() { world_.remove_listener(listener_); }

vorn::PbMessage FakeChatApi::envelope(vorn::MessageType type) {
  vorn::PbMessage m;
  m.set_type(type);
  // Ids count from 1 per fake: the first request carries "1", the next "2".
  m.set_request_id(std::to_string(next_id_++));
  return m;
}

template <class Reply>
void FakeChatApi::call(vorn::PbMessage request, const Reply& (vorn::PbMessage::*payload)() const, QObject* context,
                       Done<Reply> done) {
  // The request is recorded before anything can fail, so count and requestsOf include failed and
  // unanswered calls.
  requests_.push_back(request);
  Result<Reply, ApiError> result = err(ApiError::link(QStringLiteral("no response")));
  const auto type = request.type();
  if (!connected_) {
    // stays "no response"
  } else if (auto f = failures_.find(type); f != failures_.end() && !f->second.empty()) {
    result = err(f->second.front());
    f->second.pop_front();
  } else if (auto reply = world_.handle(request)) {
    if (reply->error().empty()) {
      // The member pointer picks this reply type's payload out of the world's envelope, e.g.
      // chat_rooms_response for CHAT_ROOMS.
      result = ((*reply).*payload)();
    } else {
      result = err(ApiError::reply(QString::fromStdString(reply->error())));
    }
  }
  // Delivery checks the caller's context at run time, so a reply to a destroyed context is dropped
  // silently.
  auto deliver = [guard = QPointer<QObject>(context), done = std::move(done), result = std::move(result)] {
    if (guard) done(result);
  };
  // Only connected calls are held; held replies already carry their result, since the world acted
  // when the call was made.
  if (connected_ && held_types_.count(type)) {
    held_.push_back({type, std::move(deliver)});
    return;
  }
  // With this as the timer context, replies still queued when the fake goes are not delivered.
  QTimer::singleShot(0, this, std::move(deliver));
}

void FakeChatApi::chatRegister(const QString& userId, QObject* context, Done<vorn::ChatRegisterResponse> done) {
  auto m = envelope(vorn::CHAT_REGISTER);
  m.mutable_chat_register_request()->set_device_id(device_.toStdString());
  m.mutable_chat_register_request()->set_user_id(userId.toStdString());
  call(std::move(m), &vorn::PbMessage::chat_register_response, context, std::move(done));
}

void FakeChatApi::chatGetRooms(QObject* context, Done<vorn::ChatRoomsResponse> done) {
  auto m = envelope(vorn::CHAT_ROOMS);
  m.mutable_chat_rooms_request()->set_device_id(device_.toStdString());
  call(std::move(m), &vorn::PbMessage::chat_rooms_response, context, std::move(done));
}

void FakeChatApi::chatGetMessages(qint64 roomId, qint64 beforeMsgId, QObject* context,
                                  Done<vorn::ChatMessagesResponse> done) {
  auto m = envelope(vorn::CHAT_MESSAGES);
  auto* r = m.mutable_chat_messages_request();
  r->set_room_id(roomId);
  r->set_before_msg_id(beforeMsgId);
  // Every page request asks for at most 50 messages.
  r->set_limit(50);
  r->set_device_id(device_.toStdString());
  call(std::move(m), &vorn::PbMessage::chat_messages_response, context, std::move(done));
}

void FakeChatApi::chatSendMessage(const ChatMessageDraft& message, QObject* context,
                                  Done<vorn::ChatSendMessageResponse> done) {
  auto m = envelope(vorn::CHAT_SEND_MESSAGE);
  auto* r = m.mutable_chat_send_message_request();
  r->set_room_id(message.roomId);
  r->set_device_id(device_.toStdString());
  r->set_message_type(message.messageType.toStdString());
  r->set_content(message.content.toStdString());
  r->set_media_path(message.mediaPath.toStdString());
  r->set_media_thumbnail_path(message.mediaThumbnailPath.toStdString());
  r->set_reply_to_msg_id(message.replyToMsgId);
  // Mentions keep the draft's order.
  for (const auto& name : message.mentions) r->add_mentions(name.toStdString());
  call(std::move(m), &vorn::PbMessage::chat_send_message_response, context, std::move(done));
}

void FakeChatApi::chatSendTextMessage(qint64 roomId, const QString& text, const QStringList& mentions,
                                      qint64 replyToMsgId, QObject* context, Done<vorn::ChatSendMessageResponse> done) {
  // Text messages go through chatSendMessage as a "text" draft, so they are recorded, failed and
  // held as CHAT_SEND_MESSAGE.
  chatSendMessage({QStringLiteral("text"), roomId, text, {}, {}, mentions, replyToMsgId}, context, std::move(done));
}

void FakeChatApi::chatPinMessage(qint64 messageId, bool pin, QObject* context, Done<vorn::ChatPinMessageResponse> done) {
  auto m = envelope(vorn::CHAT_PIN_MESSAGE);
  m.mutable_chat_pin_message_request()->set_message_id(messageId);
  m.mutable_chat_pin_message_request()->set_pin(pin);
  m.mutable_chat_pin_message_request()->set_device_id(device_.toStdString());
  call(std::move(m), &vorn::PbMessage::chat_pin_message_response, context, std::move(done));
}

void FakeChatApi::chatDeleteMessage(qint64 messageId, QObject* context, Done<vorn::ChatDeleteMessageResponse> done) {
  auto m = envelope(vorn::CHAT_DELETE_MESSAGE);
  m.mutable_chat_delete_message_request()->set_message_id(messageId);
  m.mutable_chat_delete_message_request()->set_device_id(device_.toStdString());
  call(std::move(m), &vorn::PbMessage::chat_delete_message_response, context, std::move(done));
}

void FakeChatApi::chatUploadMedia(const QByteArray& bytes, const QString& fileName, qint64 fileSize,
                                  const QString& mimeType, QObject* context, Done<vorn::ChatMediaUploadResponse> done) {
  auto m = envelope(vorn::CHAT_MEDIA_UPLOAD);
  auto* r = m.mutable_chat_media_upload_request();
  r->set_device_id(device_.toStdString());
  r->set_file_name(fileName.toStdString());
  r->set_file_size(fileSize);
  r->set_mime_type(mimeType.toStdString());
  r->set_file_data(bytes.toStdString());
  call(std::move(m), &vorn::PbMessage::chat_media_upload_response, context, std::move(done));
}

void FakeChatApi::chatGetUserInfo(const QString& targetUserId, QObject* context,
                                  Done<vorn::ChatUserInfoResponse> done) {
  auto m = envelope(vorn::CHAT_USER_INFO);
  m.mutable_chat_user_info_request()->set_target_user_id(targetUserId.toStdString());
  m.mutable_chat_user_info_request()->set_device_id(device_.toStdString());
  call(std::move(m), &vorn::PbMessage::chat_user_info_response, context, std::move(done));
}

void FakeChatApi::chatCreatePrivate(QObject* context, Done<vorn::ChatCreatePrivateResponse> done) {
  auto m = envelope(vorn::CHAT_CREATE_PRIVATE);
  m.mutable_chat_create_private_request()->set_device_id(device_.toStdString());
  call(std::move(m), &vorn::PbMessage::chat_create_private_response, context, std::move(done));
}

void FakeChatApi::chatDownloadMedia(const QString& mediaPath, QObject* context,
                                    Done<vorn::ChatMediaDownloadResponse> done) {
  auto m = envelope(vorn::CHAT_MEDIA_DOWNLOAD);
  m.mutable_chat_media_download_request()->set_media_path(mediaPath.toStdString());
  call(std::move(m), &vorn::PbMessage::chat_media_download_response, context, std::move(done));
}

void FakeChatApi::chatTransferToPrivate(qint64 sourceRoomId, const QString& targetUserId, QObject* context,
                                        Done<vorn::ChatTransferToPrivateResponse> done) {
  auto m = envelope(vorn::CHAT_TRANSFER_TO_PRIVATE);
  auto* r = m.mutable_chat_transfer_to_private_request();
  r->set_device_id(device_.toStdString());
  r->set_target_user_id(targetUserId.toStdString());
  r->set_source_room_id(sourceRoomId);
  call(std::move(m), &vorn::PbMessage::chat_transfer_to_private_response, context, std::move(done));
}

void FakeChatApi::chatMarkRead(qint64 roomId, qint64 lastReadMsgId) {
  // Read receipts are sent only with the link up and take no reply, so queued failures and holds
  // don't apply; the world still acts on them.
  if (!connected_) return;
  auto m = envelope(vorn::CHAT_READ_RECEIPT);
  auto* r = m.mutable_chat_read_receipt_request();
  r->set_room_id(roomId);
  r->set_last_read_msg_id(lastReadMsgId);
  r->set_device_id(device_.toStdString());
  requests_.push_back(m);
  world_.handle(m);
}

void FakeChatApi::failNext(vorn::MessageType type, const ApiError& error, int times) {
  // Errors append to the type's queue, so failNext(t, e, 2) makes the next two t requests fail
  // with e.
  for (int i = 0; i < times; ++i) failures_[type].push_back(error);
}

int FakeChatApi::heldCount(vorn::MessageType type) const {
  return static_cast<int>(std::count_if(held_.begin(), held_.end(), [&](const Held& h) { return h.type == type; }));
}

// An index past the last held reply of the type delivers nothing.
void FakeChatApi::releaseAt(vorn::MessageType type, int index) {
  for (auto it = held_.begin(); it != held_.end(); ++it) {
    if (it->type != type) continue;
    // index counts down over held replies of this type only: with index 1 the first match is
    // skipped and the second delivered.
    if (index-- > 0) continue;
    auto deliver = std::move(it->deliver);
    // Erased before delivery, because the reply may start a new held call that changes held_.
    held_.erase(it);
    deliver();
    return;
  }
}

void FakeChatApi::releaseAll(vorn::MessageType type) {
  while (heldCount(type) > 0) releaseAt(type, 0);
  // After the release, new replies of the type go out without waiting.
  held_types_.erase(type);
}

void FakeChatApi::holdPushes(bool hold) {
  hold_pushes_ = hold;
  if (hold) return;
  // Released pushes go out at once, in arrival order.
  auto pushes = std::move(held_pushes_);
  held_pushes_.clear();
  for (const auto& e : pushes) emit chatPushReceived(e);
}

void FakeChatApi::releasePushAt(int index) {
  // Out-of-range indexes do nothing.
  if (index < 0 || index >= heldPushCount()) return;
  // Copied before erase, then emitted at once rather than in a later event.
  const vorn::ChatPushEvent event = held_pushes_[static_cast<size_t>(index)];
  held_pushes_.erase(held_pushes_.begin() + index);
  emit chatPushReceived(event);
}

int FakeChatApi::count(vorn::MessageType type) const {
  return static_cast<int>(
      std::count_if(requests_.begin(), requests_.end(), [&](const vorn::PbMessage& m) { return m.type() == type; }));
}

std::vector<vorn::PbMessage> FakeChatApi::requestsOf(vorn::MessageType type) const {
  // Copies of the matching requests, in send order.
  std::vector<vorn::PbMessage> out;
  for (const auto& m : requests_) {
    if (m.type() == type) out.push_back(m);
  }
  return out;
}

void FakeDiagnostics::logContent(QObject* context, std::function<void(QString)> done) {
  ++logReads;
  // The text is copied at call time, and the answer comes in a later event only while context
  // lives.
  QTimer::singleShot(0, context, [done = std::move(done), text = log] { done(text); });
}

void FakeDiagnostics::collectReport(QObject* context, std::function<void(QString)> done) {
  // Each report request counts, whatever is done with the answer.
  ++reports;
  QTimer::singleShot(0, context, [done = std::move(done), text = report] { done(text); });
}

}  // namespace vorn::ui::testing
