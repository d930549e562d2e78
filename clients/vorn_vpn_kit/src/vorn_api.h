// The UI's one door to the local API service, which runs in this same process: binds the
// service's C entry `vorn_api_start` by name, starts the service on the socket in the
// per-user runtime directory, owns the IPC client, performs the LOCAL_START handshake (again
// after every reconnect), feeds the pushed configuration and node list into `ApiState`, and
// offers the UI's calls: notifications that are not answered, and the chat's requests.
//
// C++ callers pass a context object and a function that hears the result (not at all once
// the context is gone): the payload, or an ApiError that says whether the reply itself carried
// the error or the local link failed; QML calls the methods of the same names, which return a
// promise that resolves to the reply as a map (see message_variant.h) or rejects with an Error
// whose message is "no response", the reply's error text, or the local refusal of an oversized
// request. Every result arrives from the event loop, never inside the call.
#pragma once

#include <QByteArray>
#include <QJSValue>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <optional>

#include "vorn/proto/VornAPI.pb.h"
#include "vorn/result.h"
#include "vorn_vpn_kit/src/api_error.h"
#include "vorn_vpn_kit/src/api_state.h"
#include "vorn_vpn_kit/src/device_info.h"
#include "vorn_vpn_kit/src/ipc_client_settings.h"
#include "vorn_vpn_kit/src/local_uds_client.h"
#include "vorn_vpn_kit/src/ui_settings.h"

namespace vorn::ui {

// Starts the service on a socket path (NUL-terminated UTF-8) and returns at once: the
// service's C entry, or what a test puts in its place.
using ServiceStart = std::function<void(const char* socket_path)>;

struct VornApiOptions {
  UiSettings server = UiSettings::builtIn();
  IpcClientSettings ipc;
  // Facts about this machine for LOCAL_START; none: read from the system.
  std::optional<DeviceInfo> device;
  // Where the socket lives; empty: the per-user runtime directory.
  QString runtimeDir;
  // The service's entry; none: `vorn_api_start` looked up in this process.
  ServiceStart start;
};

// What a chat message is made of when the UI sends it.
struct ChatMessageDraft {
  QString messageType;
  qint64 roomId = 0;
  QString content;
  QString mediaPath;
  QString mediaThumbnailPath;
  QStringList mentions;
  qint64 replyToMsgId = 0;
};

class VornApi : public QObject {
  Q_OBJECT
  Q_PROPERTY(vorn::ui::ApiState* state READ state CONSTANT)
  Q_PROPERTY(bool connected READ isConnected NOTIFY connectedChanged)

 public:
  template <class T>
  using Done = std::function<void(Result<T, ApiError>)>;
  using Started = std::function<void(Result<void, QString>)>;

  static constexpr auto kSocketName = "vv.s";
  // A socket address holds a path shorter than this on the system the UI was made for.
  static constexpr int kSocketPathLimit = 104;

  // Fails when the service's entry cannot be found in this process.
  static Result<std::unique_ptr<VornApi>, QString> create(ApiState& state, VornApiOptions options = {},
                                                          QObject* parent = nullptr);
  ~VornApi() override;

  // "<dir>/vv.s" (dir: the runtime directory when empty), or vv.s in the per-user fallback
  // directory when that path would be 104 bytes or longer.
  static Result<QString, QString> socketPathIn(const QString& dir);

  ApiState* state() { return &state_; }
  bool isConnected() const { return client_->isConnected(); }
  QString socketPath() const { return socket_path_; }
  QString secureId() const { return secure_id_; }
  // The IPC client, for the owner's wiring and tests.
  LocalUDSClient& client() { return *client_; }

  // Starts the service and connects; fails with "IPC connect failed after 20 attempts".
  void start(const QString& secureId, Started done);
  Q_INVOKABLE void dispose();

  // Notifications: never answered, never failing (a message that cannot be written is
  // logged by the IPC client and lost).
  Q_INVOKABLE void onForeground();
  Q_INVOKABLE void notifyNetworkChange();
  Q_INVOKABLE void requestSpeedTest();
  Q_INVOKABLE void updateVpnStatus(bool isConnected, const QString& nodeIp = {}, const QString& nodeCountry = {},
                                   const QString& nodeName = {});
  void sendUserStatistics(const vorn::UserStatisticsRequest& report);
  void chatMarkRead(qint64 roomId, qint64 lastReadMsgId);

  // Chat requests.
  void chatRegister(const QString& userId, QObject* context, Done<vorn::ChatRegisterResponse> done);
  void chatGetRooms(QObject* context, Done<vorn::ChatRoomsResponse> done);
  void chatGetMessages(qint64 roomId, qint64 beforeMsgId, QObject* context, Done<vorn::ChatMessagesResponse> done);
  void chatSendMessage(const ChatMessageDraft& draft, QObject* context, Done<vorn::ChatSendMessageResponse> done);
  void chatSendTextMessage(qint64 roomId, const QString& text, const QStringList& mentions, qint64 replyToMsgId,
                           QObject* context, Done<vorn::ChatSendMessageResponse> done);
  void chatPinMessage(qint64 messageId, bool pin, QObject* context, Done<vorn::ChatPinMessageResponse> done);
  void chatDeleteMessage(qint64 messageId, QObject* context, Done<vorn::ChatDeleteMessageResponse> done);
  void chatUploadMedia(const QByteArray& bytes, const QString& fileName, qint64 fileSize, const QString& mimeType,
                       QObject* context, Done<vorn::ChatMediaUploadResponse> done);
  void chatGetUserInfo(const QString& targetUserId, QObject* context, Done<vorn::ChatUserInfoResponse> done);
  void chatCreatePrivate(QObject* context, Done<vorn::ChatCreatePrivateResponse> done);
  void chatDownloadMedia(const QString& mediaPath, QObject* context, Done<vorn::ChatMediaDownloadResponse> done);
  void chatTransferToPrivate(qint64 sourceRoomId, const QString& targetUserId, QObject* context,
                             Done<vorn::ChatTransferToPrivateResponse> done);

  // The same for QML (vorn_api_qml.cpp). Ids are numbers or decimal texts.
  Q_INVOKABLE void chatMarkRead(const QVariant& roomId, const QVariant& lastReadMsgId);
  Q_INVOKABLE QJSValue chatRegister(const QString& userId = {});
  Q_INVOKABLE QJSValue chatGetRooms();
  Q_INVOKABLE QJSValue chatGetMessages(const QVariant& roomId, const QVariant& beforeMsgId = 0);
  // `options`: content, mediaPath, mediaThumbnailPath, mentions, replyToMsgId.
  Q_INVOKABLE QJSValue chatSendMessage(const QString& messageType, const QVariant& roomId,
                                       const QVariantMap& options = {});
  Q_INVOKABLE QJSValue chatSendTextMessage(const QVariant& roomId, const QString& text,
                                           const QStringList& mentions = {}, const QVariant& replyToMsgId = 0);
  Q_INVOKABLE QJSValue chatPinMessage(const QVariant& messageId, bool pin);
  Q_INVOKABLE QJSValue chatDeleteMessage(const QVariant& messageId);
  Q_INVOKABLE QJSValue chatUploadMedia(const QByteArray& bytes, const QString& fileName, const QVariant& fileSize,
                                       const QString& mimeType);
  Q_INVOKABLE QJSValue chatGetUserInfo(const QString& targetUserId);
  Q_INVOKABLE QJSValue chatCreatePrivate();
  Q_INVOKABLE QJSValue chatDownloadMedia(const QString& mediaPath);
  Q_INVOKABLE QJSValue chatTransferToPrivate(const QVariant& sourceRoomId, const QString& targetUserId);

 signals:
  void connectedChanged();
  // Every CHAT_PUSH, delivered after the push has been read; a listener that connects
  // later sees only later events.
  void chatPushReceived(const vorn::ChatPushEvent& event);
  // The same event for QML.
  void chatPush(const QVariantMap& event);

 private:
  VornApi(ApiState& state, VornApiOptions options, ServiceStart start, QObject* parent);

  vorn::PbMessage envelope(vorn::MessageType type);
  void fireAndForget(vorn::PbMessage message);
  // One request: the reply's payload of the expected kind, or the failure's text.
  template <class Reply>
  void request(vorn::PbMessage message, const Reply& (vorn::PbMessage::*payload)() const, QObject* context,
               Done<Reply> done);
  void sendLocalStart(std::function<void()> then);
  void restartService();

  ApiState& state_;
  VornApiOptions options_;
  ServiceStart start_;
  std::unique_ptr<LocalUDSClient> client_;
  QString socket_path_;
  QString secure_id_;
  std::optional<vorn::LocalStartRequest> local_start_;
};

}  // namespace vorn::ui
