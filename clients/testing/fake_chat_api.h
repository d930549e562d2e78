// The chat calls over an in-process chat world (tests/peers): each call is built as the API
// facade builds its request, recorded, answered by the world and delivered in a later event,
// as the real facade's replies are; the world's pushes reach every fake on it, also in a
// later event. Tests can hold the replies of a type back and release them in any order, hold
// pushes, make calls fail, or take the link down.
#pragma once

#include <QPointer>
#include <QTemporaryDir>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "pages/core/chat_api.h"
#include "pages/core/clock.h"
#include "pages/core/diagnostic_source.h"
#include "vorn/peers/chat_world.h"

namespace vorn::ui::testing {

// A world whose times come from the given clock.
vorn::peers::ChatWorldOptions chatWorldOptions(const Clock& clock);

class FakeChatApi final : public ChatApi {
  Q_OBJECT

 public:
  FakeChatApi(vorn::peers::ChatWorld& world, QString deviceId, QObject* parent = nullptr);
  ~FakeChatApi() override;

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
  void chatMarkRead(qint64 roomId, qint64 lastReadMsgId) override;

  QString deviceId() const { return device_; }
  QString mediaCacheDirectory() const { return media_dir_.filePath(QStringLiteral("chat_media_cache")); }
  void setDeviceId(const QString& id) { device_ = id; }

  // Without a link every request fails with "no response" and read receipts are not sent.
  void setConnected(bool connected) { connected_ = connected; }
  // The next requests of the type fail so (none reaches the world), in order.
  void failNext(vorn::MessageType type, const ApiError& error, int times = 1);
  // Replies of the type wait (the world has already acted) until released.
  void hold(vorn::MessageType type) { held_types_.insert(type); }
  int heldCount(vorn::MessageType type) const;
  // Delivers the held reply at `index` (0: the oldest) of the type.
  void releaseAt(vorn::MessageType type, int index);
  void releaseAll(vorn::MessageType type);
  // Pushes wait until released: all in their order when the hold ends, or one by one in the
  // order a test chooses (pushes that cross, as the link's separate streams can deliver them).
  void holdPushes(bool hold);
  int heldPushCount() const { return static_cast<int>(held_pushes_.size()); }
  // Delivers the held push at `index` (0: the oldest).
  void releasePushAt(int index);

  // Every request as the facade would send it (read receipts included), in order.
  const std::vector<vorn::PbMessage>& requests() const { return requests_; }
  int count(vorn::MessageType type) const;
  std::vector<vorn::PbMessage> requestsOf(vorn::MessageType type) const;
  void clearRequests() { requests_.clear(); }

 private:
  struct Held {
    vorn::MessageType type;
    std::function<void()> deliver;
  };

  template <class Reply>
  void call(vorn::PbMessage request, const Reply& (vorn::PbMessage::*payload)() const, QObject* context,
            Done<Reply> done);
  vorn::PbMessage envelope(vorn::MessageType type);

  vorn::peers::ChatWorld& world_;
  QString device_;
  // The media cache of this fake alone: the world's media paths repeat from test to test.
  QTemporaryDir media_dir_;
  std::uint64_t listener_ = 0;
  bool connected_ = true;
  int next_id_ = 1;
  std::map<vorn::MessageType, std::deque<ApiError>> failures_;
  std::set<vorn::MessageType> held_types_;
  std::vector<Held> held_;
  bool hold_pushes_ = false;
  std::vector<vorn::ChatPushEvent> held_pushes_;
  std::vector<vorn::PbMessage> requests_;
};

// The log and the report as set, each in a later event.
class FakeDiagnostics final : public DiagnosticSource {
 public:
  void logContent(QObject* context, std::function<void(QString)> done) override;
  void collectReport(QObject* context, std::function<void(QString)> done) override;

  QString log;
  QString report = QStringLiteral(
      "========== DIAGNOSTIC REPORT ==========\nCollected at: 2024-05-17T09:41:00\n\n"
      "========== END DIAGNOSTIC REPORT ==========\n");
  int logReads = 0;
  int reports = 0;
};

}  // namespace vorn::ui::testing
