/*
 * Binds the service entry, then drives one session: start resolves the socket path, launches the
 * service through start_, installs push handlers, connects the IPC client and sends LOCAL_START,
 * keeping that request so each reconnect sends it again. Every outgoing message is stamped by
 * envelope with its type and a request id taken from the client. Notifications go out through
 * fireAndForget with no callback; chat requests go through request, which drops replies whose
 * context has died and splits failures into link and reply errors. Most chat requests carry
 * secure_id_, which start sets, as their device id.
 */
#include "vorn_vpn_kit/src/vorn_api.h"

#include <dlfcn.h>

#include <QMetaObject>
#include <QPointer>

#include "src/user.h"
#include "vorn/runtime_dir.h"
#include "vorn_vpn_kit/src/message_variant.h"
#include "vorn_vpn_kit/src/utils/app_version.h"
#include "vorn_vpn_kit/src/utils/logger.h"

namespace vorn::ui {
namespace {

// Category given to Logger with every line this file writes.
const QString kTag = QStringLiteral("API");

// Protobuf string fields take std::string; toStdString gives the UTF-8 bytes, so non-ASCII names
// and messages keep their encoding.
std::string utf8(const QString& s) {
  return s.toStdString();
}

}  // namespace

// An injected start from the options wins; only without one is the process searched. On failure no
// VornApi is built and the text names the missing symbol.
Result<std::unique_ptr<VornApi>, QString> VornApi::create(ApiState& state, VornApiOptions options, QObject* parent) {
  ServiceStart start = options.start;
  if (!start) {
    // The host program exports the entry; the UI library only finds it in the process.
    using Entry = void (*)(const char*);
    // RTLD_DEFAULT looks the name up among what is already loaded into the process, loading
    // nothing; the cast fixes the entry's type as taking one C string.
    auto entry = reinterpret_cast<Entry>(::dlsym(RTLD_DEFAULT, "vorn_api_start"));
    if (entry == nullptr) return err(QStringLiteral("vorn_api_start not found in this process"));
    start = entry;
  }
  // The constructor is private, so std::make_unique cannot reach it; the raw new goes straight
  // into the unique_ptr.
  return std::unique_ptr<VornApi>(new VornApi(state, std::move(options), std::move(start), parent));
}

// client_ is built from options_.ipc, which works only because options_ is declared before
// client_; with the members reordered the client would read an unconstructed value.
VornApi::VornApi(ApiState& state, VornApiOptions options, ServiceStart start, QObject* parent)
    : QObject(parent),
      state_(state),
      options_(std::move(options)),
      start_(std::move(start)),
      client_(std::make_unique<LocalUDSClient>(options_.ipc)) {
  // Signal to signal: the client's change of link state becomes this object's connectedChanged,
  // the notifier of the connected property.
  QObject::connect(client_.get(), &LocalUDSClient::connectedChanged, this, &VornApi::connectedChanged);
  state_.seed();
}

VornApi::~VornApi() = default;

// An empty dir means the per-user runtime directory; a failure of either directory lookup comes
// back as its message text.
Result<QString, QString> VornApi::socketPathIn(const QString& dir) {
  QString base = dir;
  if (base.isEmpty()) {
    auto runtime = vorn::user_runtime_dir();
    if (!runtime) return err(QString::fromStdString(runtime.error().message()));
    base = QString::fromStdString(*runtime);
  }
  const QString path = base + QLatin1Char('/') + QLatin1String(kSocketName);
  // Counted in UTF-8 bytes, so a directory name with non-ASCII characters uses up the limit faster
  // than its character count shows.
  const qsizetype length = path.toUtf8().size();
  // Example: dir "/run/user/1000" gives "/run/user/1000/vv.s", 19 bytes, returned as is; a 99-byte
  // dir gives 99 + 5 = 104, not under the limit, so vv.s goes in the fallback directory instead.
  if (length < kSocketPathLimit) return path;
  // Never a directory that other users can write to: they could bind the name first.
  auto fallback = vorn::fallback_runtime_dir();
  if (!fallback) return err(QString::fromStdString(fallback.error().message()));
  const QString short_path = QString::fromStdString(*fallback) + QLatin1Char('/') + QLatin1String(kSocketName);
  Logger::w(QStringLiteral("UDS path too long (%1 bytes), falling back to %2").arg(length).arg(short_path), kTag);
  return short_path;
}

// ---- start --------------------------------------------------------------------------------

void VornApi::start(const QString& secureId, Started done) {
  // Stored before anything can fail, so the chat requests' device id is this id even when the
  // socket path below is refused.
  secure_id_ = secureId;
  auto path = socketPathIn(options_.runtimeDir);
  if (!path) {
    // Failure is posted, not called, so done runs from the event loop after start returns, as on
    // the success path through connect; the error text is captured by value.
    QMetaObject::invokeMethod(this, [done, why = path.error()] { done(err(why)); }, Qt::QueuedConnection);
    return;
  }
  // Kept for restartService, which relaunches the service on this same path.
  socket_path_ = *path;
  state_.seed();
  // A DeviceInfo from the options replaces the one read from the system, for every device field
  // sent in LOCAL_START.
  const DeviceInfo device = options_.device ? *options_.device : DeviceInfo::current();
  Logger::i(QStringLiteral("[VornAPI] start: secureId=%1, os=%2 %3")
                .arg(maskedSecureId(secureId), QLatin1String(DeviceInfo::kOsType), device.osVersion),
            kTag);
  // native must outlive the call: constData points into it, and that pointer is only valid while
  // this local lives.
  const QByteArray native = socket_path_.toUtf8();
  start_(native.constData());

  // Installed before connecting. Node lists and configuration go into state_ inside the client's
  // callback; chat pushes are queued back to this object first.
  client_->setPushHandlers({
      [this](const vorn::VpnNodesResponse& nodes) { state_.onVpnNodes(nodes); },
      [this](const vorn::ClientConfigResponse& config) { state_.onClientConfig(config); },
      [this](const vorn::ChatPushEvent& event) {
        // Listeners run after the push has been read, so none of them runs inside the
        // client's reading.
        QMetaObject::invokeMethod(
            this,
            [this, event] {
              // Both signals carry the same event, once typed for C++ and once converted to a map
              // for QML; the lambda holds its own copy of the event.
              emit chatPushReceived(event);
              emit chatPush(messageToVariant(event));
            },
            Qt::QueuedConnection);
      },
  });
  client_->setSocketPath(socket_path_);
  // The client may ask for the service to be relaunched; that reuses start_ on socket_path_.
  client_->setOnRestartServer([this] { restartService(); });

  // The request is built now but stored in local_start_ only after the connection succeeds; a
  // failed connect leaves local_start_ as it was.
  vorn::LocalStartRequest request;
  request.set_secure_id(utf8(secureId));
  request.set_os_type(DeviceInfo::kOsType);
  request.set_os_version(utf8(device.osVersion));
  request.set_device_model(utf8(device.deviceModel));
  request.set_app_version(utf8(AppVersion::fromPlatform().canonical()));
  request.set_language(utf8(startLanguage(device.locale)));
  request.set_server_host(utf8(options_.server.baseDomain()));
  // The service is always started at log level "error" from here.
  request.set_log_level("error");

  // done({}) follows the first LOCAL_START's reply whatever it says, since sendLocalStart always
  // runs its continuation; the reconnect hook is installed only after that first exchange.
  client_->connect([this, request, done](Result<void, QString> connected) {
    if (!connected) return done(err(connected.error()));
    local_start_ = request;
    sendLocalStart([this, done] {
      // On every reconnect the stored LOCAL_START is sent again, and the client is told the
      // reconnect succeeded even when that LOCAL_START failed.
      client_->setOnReconnected([this](LocalUDSClient::Done reconnected) {
        sendLocalStart([reconnected] { reconnected({}); });
      });
      done({});
    });
  });
}

void VornApi::sendLocalStart(std::function<void()> then) {
  // With no stored request, then runs at once, inside this call rather than from a reply.
  if (!local_start_) return then();
  // A fresh envelope each time, so a resend after a reconnect carries a new request id.
  vorn::PbMessage message = envelope(vorn::LOCAL_START);
  *message.mutable_local_start_request() = *local_start_;
  // Judged by the reply's error text alone; the configuration follows later as a push.
  client_->send(message, [then](LocalUDSClient::Outcome outcome) {
    // A link failure and an error text in the reply are only logged; neither stops then from
    // running below.
    if (!outcome) {
      Logger::w(QStringLiteral("[VornAPI] LOCAL_START failed: ") + outcome.error(), kTag);
    } else if (!outcome->error().empty()) {
      Logger::w(QStringLiteral("[VornAPI] LOCAL_START failed: ") + QString::fromStdString(outcome->error()), kTag);
    } else {
      Logger::i(QStringLiteral("[VornAPI] LOCAL_START succeeded"), kTag);
    }
    then();
  });
}

// Only reached through the hook installed in start, after socket_path_ is set; it passes the same
// path the first launch used.
void VornApi::restartService() {
  const QByteArray native = socket_path_.toUtf8();
  start_(native.constData());
}

void VornApi::dispose() {
  client_->dispose();
}

// ---- calls --------------------------------------------------------------------------------

vorn::PbMessage VornApi::envelope(vorn::MessageType type) {
  vorn::PbMessage message;
  message.set_type(type);
  // Every message, answered or not, takes its request id from client_->nextRequestId().
  message.set_request_id(utf8(client_->nextRequestId()));
  return message;
}

void VornApi::fireAndForget(vorn::PbMessage message) {
  client_->sendFireAndForget(message);
}

template <class Reply>
void VornApi::request(vorn::PbMessage message, const Reply& (vorn::PbMessage::*payload)() const, QObject* context,
                      Done<Reply> done) {
  // bound separates a null context, whose reply is always delivered, from a context deleted since
  // the call, whose reply is dropped; a QPointer alone reads null in both cases.
  const bool bound = context != nullptr;
  client_->send(message, [guard = QPointer<QObject>(context), bound, payload, done](LocalUDSClient::Outcome outcome) {
    if (bound && guard.isNull()) return;
    // No outcome means the local link failed; a reply with error text is the service's refusal.
    // Each maps to its own ApiError kind.
    if (!outcome) return done(err(ApiError::link(outcome.error())));
    if (!outcome->error().empty()) return done(err(ApiError::reply(QString::fromStdString(outcome->error()))));
    // Another payload, or none, reads as an empty reply of the expected kind.
    done(((*outcome).*payload)());
  });
}

// Fire-and-forget messages with no payload beyond the envelope's type and request id.
void VornApi::onForeground() {
  fireAndForget(envelope(vorn::LOCAL_ON_FOREGROUND));
}

void VornApi::notifyNetworkChange() {
  fireAndForget(envelope(vorn::LOCAL_NETWORK_CHANGE));
}

void VornApi::requestSpeedTest() {
  fireAndForget(envelope(vorn::LOCAL_SPEED_TEST));
}

void VornApi::updateVpnStatus(bool isConnected, const QString& nodeIp, const QString& nodeCountry,
                              const QString& nodeName) {
  // Empty node fields, the defaults, are sent as empty strings.
  vorn::PbMessage message = envelope(vorn::LOCAL_VPN_STATUS);
  auto* status = message.mutable_local_vpn_status_request();
  status->set_is_connected(isConnected);
  status->set_node_ip(utf8(nodeIp));
  status->set_node_country(utf8(nodeCountry));
  status->set_node_name(utf8(nodeName));
  fireAndForget(std::move(message));
}

// The caller's report is copied whole into the envelope's payload.
void VornApi::sendUserStatistics(const vorn::UserStatisticsRequest& report) {
  vorn::PbMessage message = envelope(vorn::USER_STATISTICS);
  *message.mutable_user_statistics_request() = report;
  fireAndForget(std::move(message));
}

// Sent without a reply; the read receipt names this device by secure_id_, empty if start has not
// run.
void VornApi::chatMarkRead(qint64 roomId, qint64 lastReadMsgId) {
  vorn::PbMessage message = envelope(vorn::CHAT_READ_RECEIPT);
  auto* receipt = message.mutable_chat_read_receipt_request();
  receipt->set_room_id(roomId);
  receipt->set_last_read_msg_id(lastReadMsgId);
  receipt->set_device_id(utf8(secure_id_));
  fireAndForget(std::move(message));
}

void VornApi::chatRegister(const QString& userId, QObject* context, Done<vorn::ChatRegisterResponse> done) {
  vorn::PbMessage message = envelope(vorn::CHAT_REGISTER);
  auto* r = message.mutable_chat_register_request();
  r->set_device_id(utf8(secure_id_));
  r->set_user_id(utf8(userId));
  // The member pointer picks which reply accessor request reads, here chat_register_response.
  request(std::move(message), &vorn::PbMessage::chat_register_response, context, std::move(done));
}

void VornApi::chatGetRooms(QObject* context, Done<vorn::ChatRoomsResponse> done) {
  vorn::PbMessage message = envelope(vorn::CHAT_ROOMS);
  message.mutable_chat_rooms_request()->set_device_id(utf8(secure_id_));
  request(std::move(message), &vorn::PbMessage::chat_rooms_response, context, std::move(done));
}

void VornApi::chatGetMessages(qint64 roomId, qint64 beforeMsgId, QObject* context,
                              Done<vorn::ChatMessagesResponse> done) {
  vorn::PbMessage message = envelope(vorn::CHAT_MESSAGES);
  auto* r = message.mutable_chat_messages_request();
  r->set_room_id(roomId);
  r->set_before_msg_id(beforeMsgId);
  r->set_limit(50);  // one page, whatever the caller needs
  r->set_device_id(utf8(secure_id_));
  request(std::move(message), &vorn::PbMessage::chat_messages_response, context, std::move(done));
}

void VornApi::chatSendMessage(const ChatMessageDraft& draft, QObject* context,
                              Done<vorn::ChatSendMessageResponse> done) {
  vorn::PbMessage message = envelope(vorn::CHAT_SEND_MESSAGE);
  auto* r = message.mutable_chat_send_message_request();
  r->set_room_id(draft.roomId);
  r->set_device_id(utf8(secure_id_));
  r->set_message_type(utf8(draft.messageType));
  r->set_content(utf8(draft.content));
  r->set_media_path(utf8(draft.mediaPath));
  r->set_media_thumbnail_path(utf8(draft.mediaThumbnailPath));
  // Media size and duration are always sent as zero; ChatMessageDraft has no fields for them.
  r->set_media_width(0);
  r->set_media_height(0);
  r->set_media_duration(0);
  r->set_reply_to_msg_id(draft.replyToMsgId);
  // One mention per entry, in list order; an empty list sends none.
  for (const QString& mention : draft.mentions) r->add_mentions(utf8(mention));
  request(std::move(message), &vorn::PbMessage::chat_send_message_response, context, std::move(done));
}

void VornApi::chatSendTextMessage(qint64 roomId, const QString& text, const QStringList& mentions,
                                  qint64 replyToMsgId, QObject* context, Done<vorn::ChatSendMessageResponse> done) {
  // A draft of type "text" with empty media paths, sent through chatSendMessage like any other
  // message.
  ChatMessageDraft draft;
  draft.messageType = QStringLiteral("text");
  draft.roomId = roomId;
  draft.content = text;
  draft.mentions = mentions;
  draft.replyToMsgId = replyToMsgId;
  chatSendMessage(draft, context, std::move(done));
}

void VornApi::chatPinMessage(qint64 messageId, bool pin, QObject* context, Done<vorn::ChatPinMessageResponse> done) {
  vorn::PbMessage message = envelope(vorn::CHAT_PIN_MESSAGE);
  auto* r = message.mutable_chat_pin_message_request();
  r->set_message_id(messageId);
  r->set_pin(pin);
  r->set_device_id(utf8(secure_id_));
  request(std::move(message), &vorn::PbMessage::chat_pin_message_response, context, std::move(done));
}

void VornApi::chatDeleteMessage(qint64 messageId, QObject* context, Done<vorn::ChatDeleteMessageResponse> done) {
  vorn::PbMessage message = envelope(vorn::CHAT_DELETE_MESSAGE);
  auto* r = message.mutable_chat_delete_message_request();
  r->set_message_id(messageId);
  r->set_device_id(utf8(secure_id_));
  request(std::move(message), &vorn::PbMessage::chat_delete_message_response, context, std::move(done));
}

void VornApi::chatUploadMedia(const QByteArray& bytes, const QString& fileName, qint64 fileSize,
                              const QString& mimeType, QObject* context, Done<vorn::ChatMediaUploadResponse> done) {
  vorn::PbMessage message = envelope(vorn::CHAT_MEDIA_UPLOAD);
  auto* r = message.mutable_chat_media_upload_request();
  r->set_device_id(utf8(secure_id_));
  r->set_file_name(utf8(fileName));
  r->set_file_size(fileSize);
  r->set_mime_type(utf8(mimeType));
  // The bytes are copied with their explicit length, so NUL bytes in the data are kept; fileSize
  // is sent as given, not taken from bytes.size().
  r->set_file_data(bytes.constData(), static_cast<std::size_t>(bytes.size()));
  request(std::move(message), &vorn::PbMessage::chat_media_upload_response, context, std::move(done));
}

void VornApi::chatGetUserInfo(const QString& targetUserId, QObject* context, Done<vorn::ChatUserInfoResponse> done) {
  vorn::PbMessage message = envelope(vorn::CHAT_USER_INFO);
  auto* r = message.mutable_chat_user_info_request();
  r->set_target_user_id(utf8(targetUserId));
  r->set_device_id(utf8(secure_id_));
  request(std::move(message), &vorn::PbMessage::chat_user_info_response, context, std::move(done));
}

void VornApi::chatCreatePrivate(QObject* context, Done<vorn::ChatCreatePrivateResponse> done) {
  vorn::PbMessage message = envelope(vorn::CHAT_CREATE_PRIVATE);
  message.mutable_chat_create_private_request()->set_device_id(utf8(secure_id_));
  request(std::move(message), &vorn::PbMessage::chat_create_private_response, context, std::move(done));
}

void VornApi::chatDownloadMedia(const QString& mediaPath, QObject* context,
                                Done<vorn::ChatMediaDownloadResponse> done) {
  // Unlike the other chat requests, this one carries no device id, only the media path.
  vorn::PbMessage message = envelope(vorn::CHAT_MEDIA_DOWNLOAD);
  message.mutable_chat_media_download_request()->set_media_path(utf8(mediaPath));
  request(std::move(message), &vorn::PbMessage::chat_media_download_response, context, std::move(done));
}

void VornApi::chatTransferToPrivate(qint64 sourceRoomId, const QString& targetUserId, QObject* context,
                                    Done<vorn::ChatTransferToPrivateResponse> done) {
  vorn::PbMessage message = envelope(vorn::CHAT_TRANSFER_TO_PRIVATE);
  auto* r = message.mutable_chat_transfer_to_private_request();
  r->set_device_id(utf8(secure_id_));
  r->set_target_user_id(utf8(targetUserId));
  r->set_source_room_id(sourceRoomId);
  request(std::move(message), &vorn::PbMessage::chat_transfer_to_private_response, context, std::move(done));
}

}  // namespace vorn::ui
