/*
 * Runs one chat room page. It loads the newest page of messages and older pages on scroll, and
 * follows push events for this room. It sends text with replies and mentions, marks messages read,
 * and offers message and user action sheets. It transfers users to private rooms and uploads a
 * diagnostic log. Media work is handed to a ChatRoomMedia that reads this object's flags and HUD
 * fields directly. disposed_ guards every late answer; load_generation_ makes older message loads
 * lose to newer ones. Pages the room creates are parented to it and freed through pageClosed.
 */
#include "pages/chat/chat_room_page_state.h"

#include <QTimer>
#include <utility>

#include "pages/chat/chat_time.h"
#include "pages/chat/chat_user.h"
#include "pages/chat/diagnostic_upload.h"
#include "pages/chat/file_size.h"
#include "pages/chat/mentions.h"
#include "pages/chat/user_detail_model.h"
#include "pages/core/chat_api.h"
#include "pages/core/clock.h"
#include "pages/core/diagnostic_source.h"
#include "pages/core/ui_log.h"
#include "src/utils/tr.h"

namespace vorn::ui {
namespace {

// The tag for this page's log warnings.
const QString kTag = QStringLiteral("Chat");

// One row of an action sheet, as the QML sheet reads it; danger marks a destructive action.
QVariantMap action(const QString& id, const QString& text, const QString& icon, bool danger = false) {
  return {{QStringLiteral("action"), id},
          {QStringLiteral("text"), text},
          {QStringLiteral("icon"), icon},
          {QStringLiteral("danger"), danger}};
}

}  // namespace

// The message model receives the own user id, locale, time zone and a clock reader. Pinned rows
// are rebuilt on every model change.
ChatRoomPageState::ChatRoomPageState(UiCore& core, const ChatSettings& settings, qint64 roomId, QString title,
                                     QString roomType, vorn::ChatRegisterResponse registration, QObject* parent)
    : QObject(parent),
      core_(core),
      settings_(settings),
      room_id_(roomId),
      title_(std::move(title)),
      room_type_(std::move(roomType)),
      registration_(std::move(registration)),
      messages_(core.tr,
                {qs(registration_.user_id()), settings.locale, settings.zone, [&core] { return core.clock.now(); }}),
      media_(core, settings, *this) {
  connect(&messages_, &ChatMessageModel::messagesChanged, this, &ChatRoomPageState::updatePinnedRows);
}

// dispose is guarded by disposed_, so the destructor does nothing more after an explicit dispose.
ChatRoomPageState::~ChatRoomPageState() { dispose(); }

QString ChatRoomPageState::t(const char* key, const QVariantMap& args) const {
  return core_.tr.t(QString::fromLatin1(key), args.isEmpty() ? QVariant() : QVariant(args));
}

QString ChatRoomPageState::said(const ApiError& error) const { return core_.tr.reason(apiReason(error)); }

// Any text that is not a whole integer gives nullopt: "12a" and "" both do.
std::optional<qint64> ChatRoomPageState::parseId(const QString& text) const {
  bool ok = false;
  const qint64 id = text.toLongLong(&ok);
  return ok ? std::optional<qint64>(id) : std::nullopt;
}

void ChatRoomPageState::initState() {
  // Only the latest connection handle is kept, and dispose disconnects that one.
  loadMessages();
  push_connection_ = connect(&core_.chat, &ChatApi::chatPushReceived, this, &ChatRoomPageState::onPush);
}

void ChatRoomPageState::dispose() {
  if (disposed_) return;
  disposed_ = true;
  disconnect(push_connection_);
  // The newest loaded message is marked read on leaving. This call skips markRead's reported_read_
  // check.
  if (!messages_.isEmpty()) core_.chat.chatMarkRead(room_id_, messages_.messages().front().message_id());
}

void ChatRoomPageState::loadMessages() {
  // Each full load takes a new generation. loadMore reuses the current one, so a reload started
  // during it makes its page stale. Example: load 1 is answered, loadMore captures 1, a push
  // reloads as 2, and the older page from 1 is dropped.
  const quint64 generation = ++load_generation_;
  core_.chat.chatGetMessages(room_id_, 0, this, [this, generation](Result<vorn::ChatMessagesResponse, ApiError> r) {
    // Failures are only logged, even after dispose; the list stays as it was.
    if (!r) {
      core_.log.w(QStringLiteral("加载消息失败: ") + r.error().text, kTag);
      return;
    }
    // An older load answered late: the newer one's page stands.
    if (disposed_ || generation != load_generation_) return;
    messages_.replaceAll({r->messages().begin(), r->messages().end()});
    if (has_more_ != r->has_more()) {
      has_more_ = r->has_more();
      emit hasMoreChanged();
    }
    // Messages come newest first, so index 0 is the newest.
    if (r->messages_size() > 0) markRead(r->messages(0).message_id());
  });
}

void ChatRoomPageState::loadMore() {
  // One older-page load at a time. It runs only when the server reported more and a loaded message
  // exists to serve as the cursor.
  if (loading_more_ || !has_more_ || messages_.isEmpty()) return;
  loading_more_ = true;
  emit loadingMoreChanged();
  const quint64 generation = load_generation_;
  core_.chat.chatGetMessages(
      room_id_, messages_.messages().back().message_id(), this,
      [this, generation](Result<vorn::ChatMessagesResponse, ApiError> r) {
        if (!r) {
          core_.log.w(QStringLiteral("加载更多消息失败: ") + r.error().text, kTag);
        } else if (!disposed_ && generation == load_generation_) {
          messages_.appendOlder({r->messages().begin(), r->messages().end()});
          if (has_more_ != r->has_more()) {
            has_more_ = r->has_more();
            emit hasMoreChanged();
          }
        }
        // The flag drops on every outcome, stale and failed ones included, so a later scroll can
        // try again.
        loading_more_ = false;
        emit loadingMoreChanged();
      });
}

void ChatRoomPageState::onScroll(qreal fromOldest) {
  // Within 100 of the oldest edge, in whatever units the view passes, an older page is requested;
  // loadMore's own guards stop repeats.
  if (fromOldest <= 100) loadMore();
}

int ChatRoomPageState::insertMessage(const vorn::ChatMessageItem& message) { return messages_.insert(message); }

void ChatRoomPageState::markRead(qint64 messageId) {
  // Read marks only move forward. With 50 reported, 40 sends nothing and 60 sends 60.
  if (messageId <= reported_read_) return;
  reported_read_ = messageId;
  core_.chat.chatMarkRead(room_id_, messageId);
}

void ChatRoomPageState::onPush(const vorn::ChatPushEvent& event) {
  // Pushes for other rooms and pushes after dispose are ignored.
  if (disposed_ || event.room_id() != room_id_) return;
  const auto& type = event.event_type();
  if (type == "new_message") {
    if (!event.has_message()) return;
    const int row = insertMessage(event.message());
    markRead(event.message().message_id());
    precacheMedia(event.message());
    // A push that comes after a newer one's takes its place further up; the view stays where
    // it is for it.
    if (row == 0) emit scrollToNewestRequested();
  } else if (type == "message_deleted" || type == "message_pinned" || type == "message_unpinned") {
    // Deletes and pin changes are not applied locally; the newest page is reloaded, bumping the
    // generation.
    loadMessages();
  }
}

void ChatRoomPageState::precacheMedia(const vorn::ChatMessageItem& message) { media_.precache(message); }

void ChatRoomPageState::setDraft(const QString& text) {
  if (draft_ == text) return;
  draft_ = text;
  emit draftChanged();
}

void ChatRoomPageState::setSending(bool on) {
  if (sending_ == on) return;
  sending_ = on;
  emit sendingChanged();
}

void ChatRoomPageState::sendTextMessage() {
  const QString text = draft_.trimmed();
  // Blank drafts are not sent, and neither is a second message while one is in flight.
  if (text.isEmpty() || sending_) return;
  setSending(true);
  // The draft is cleared at once, before the answer comes.
  setDraft(QString());
  // 0 stands for no reply target.
  const qint64 replyTo = reply_to_ ? reply_to_->message_id() : 0;
  core_.chat.chatSendTextMessage(
      room_id_, text, extractMentions(text), replyTo, this, [this](Result<vorn::ChatSendMessageResponse, ApiError> r) {
        if (disposed_) return;
        if (!r) {
          emit snackBarRequested(t("chat_sendFailed", {{QStringLiteral("error"), said(r.error())}}));
        } else if (r->has_message()) {
          insertMessage(r->message());
          // The reply target is dropped only after a successful send.
          reply_to_.reset();
          emit replyChanged();
          markRead(r->message().message_id());
        }
        setSending(false);
      });
}

QString ChatRoomPageState::replyTitle() const {
  if (!reply_to_) return {};
  return t("chat_replyTo", {{QStringLiteral("name"), qs(reply_to_->sender_nickname())}});
}

QString ChatRoomPageState::replyText() const {
  if (!reply_to_) return {};
  // A message without text shows its type in brackets, such as "[image]".
  if (reply_to_->content().empty()) return QStringLiteral("[%1]").arg(qs(reply_to_->message_type()));
  return qs(reply_to_->content());
}

std::optional<qint64> ChatRoomPageState::replyTargetId() const {
  return reply_to_ ? std::optional<qint64>(reply_to_->message_id()) : std::nullopt;
}

void ChatRoomPageState::setReplyTo(const QString& messageId) {
  const auto id = parseId(messageId);
  const auto* message = id ? messages_.find(*id) : nullptr;
  if (!message) return;
  // A copy is kept, so the preview outlives the message leaving the model.
  reply_to_ = *message;
  emit replyChanged();
  // Focus comes after settings_.timings.replyFocusDelay, unless the room was disposed by then.
  QTimer::singleShot(settings_.timings.replyFocusDelay, this, [this] {
    if (!disposed_) emit focusComposerRequested();
  });
}

void ChatRoomPageState::cancelReply() {
  if (!reply_to_) return;
  reply_to_.reset();
  emit replyChanged();
}

void ChatRoomPageState::scrollToMessage(const QString& messageId) {
  const auto id = parseId(messageId);
  if (!id) return;
  // Only a loaded message; older pages are not fetched for it.
  if (auto row = messages_.rowOf(*id)) emit scrollToRowRequested(*row);
}

void ChatRoomPageState::showMessageActions(const QString& messageId) {
  const auto id = parseId(messageId);
  const auto* message = id ? messages_.find(*id) : nullptr;
  // System messages get no action sheet.
  if (!message || message->message_type() == "system") return;
  // The target is a copy, read back by chooseMessageAction.
  action_target_ = *message;
  QVariantList actions;
  actions.append(action(QStringLiteral("reply"), t("chat_reply"), QStringLiteral("\ue15e")));
  const auto& type = message->message_type();
  // Without a media path there is nothing to fetch, so nothing to save.
  if ((type == "image" || type == "video" || type == "file") && !message->media_path().empty()) {
    actions.append(action(QStringLiteral("save"), t("chat_save"), QStringLiteral("\ue171")));
  }
  // Offered to staff only; the server refuses them to anyone else in any case.
  if (isAdmin()) {
    actions.append(action(QStringLiteral("pin"), t(message->is_pinned() ? "chat_unpin" : "chat_pin"), QStringLiteral("\uf10d")));
    actions.append(action(QStringLiteral("delete"), t("chat_deleteMessage"), QStringLiteral("\ue872"), true));
  }
  emit messageActionsRequested(actions);
}

void ChatRoomPageState::chooseMessageAction(const QString& chosen) {
  if (!action_target_) return;
  // The target is taken and cleared first, so only the first choice per sheet acts.
  const vorn::ChatMessageItem message = *action_target_;
  action_target_.reset();
  if (chosen == QLatin1String("reply")) {
    setReplyTo(QString::number(message.message_id()));
  } else if (chosen == QLatin1String("save")) {
    media_.saveMedia(message);
  } else if (chosen == QLatin1String("pin") && isAdmin()) {
    core_.chat.chatPinMessage(message.message_id(), !message.is_pinned(), this,
                              [this](Result<vorn::ChatPinMessageResponse, ApiError> r) {
                                if (!r) return reportUncaught(r.error().text);
                                // The server's state is taken by reloading the newest page.
                                loadMessages();
                              });
  } else if (chosen == QLatin1String("delete") && isAdmin()) {
    core_.chat.chatDeleteMessage(message.message_id(), this, [this](Result<vorn::ChatDeleteMessageResponse, ApiError> r) {
      if (!r) return reportUncaught(r.error().text);
      loadMessages();
    });
  }
}

void ChatRoomPageState::reportUncaught(const QString& error) {
  // What the UI's handler of uncaught errors writes: no tag.
  core_.log.e(QStringLiteral("Uncaught Platform Error: ") + error, QString());
}

void ChatRoomPageState::showUserActions(const QString& messageId) {
  const auto id = parseId(messageId);
  const auto* message = id ? messages_.find(*id) : nullptr;
  // The user sheet opens only for admins, on messages from non-admin senders.
  if (!message || !isAdmin() || message->sender_is_admin()) return;
  user_action_target_ = qs(message->sender_id());
  QVariantList actions;
  actions.append(action(QStringLiteral("profile"), t("chat_viewProfile"), QStringLiteral("\ue7fd")));
  // Transfer exists only outside private rooms, and chooseUserAction checks that again.
  if (!isPrivate()) {
    actions.append(action(QStringLiteral("transfer"), t("chat_transferToPrivate"), QStringLiteral("\ue0b7")));
  }
  emit userActionsRequested(actions);
}

void ChatRoomPageState::chooseUserAction(const QString& chosen) {
  // The target is consumed, so a repeated or stale choice finds it empty and stops.
  const QString user = std::exchange(user_action_target_, QString());
  if (user.isEmpty()) return;
  if (chosen == QLatin1String("profile")) {
    showUserInfo(user);
  } else if (chosen == QLatin1String("transfer") && !isPrivate()) {
    confirmTransferToPrivate(user);
  }
}

void ChatRoomPageState::showUserInfo(const QString& userId) {
  core_.chat.chatGetUserInfo(userId, this, [this](Result<vorn::ChatUserInfoResponse, ApiError> r) {
    if (disposed_) return;
    if (!r) {
      emit snackBarRequested(t("chat_getUserInfoFailed", {{QStringLiteral("error"), said(r.error())}}));
      return;
    }
    // The model is parented to this room and freed through pageClosed or with the room.
    emit userDetailRequested(new UserDetailModel(*r, core_.tr, settings_.zone, this));
  });
}

void ChatRoomPageState::confirmTransferToPrivate(const QString& userId) {
  transfer_target_ = userId;
  emit transferConfirmRequested(t("chat_transferToPrivate"), t("chat_transferConfirm", {{QStringLiteral("user"), userId}}),
                                t("cancel"), t("chat_transferConfirmBtn"));
}

void ChatRoomPageState::answerTransfer(bool yes) {
  // The target is consumed even on No. Any answer without a pending target does nothing.
  const QString user = std::exchange(transfer_target_, QString());
  if (!yes || user.isEmpty()) return;
  showHud(t("chat_transferring"));
  core_.chat.chatTransferToPrivate(room_id_, user, this, [this, user](Result<vorn::ChatTransferToPrivateResponse, ApiError> r) {
    // The HUD is dismissed before the disposed check, so it never stays up.
    dismissHud();
    if (disposed_) return;
    if (!r || !r->success()) {
      emit snackBarRequested(t("chat_transferFailed"));
      return;
    }
    emit snackBarRequested(t("chat_transferSuccess", {{QStringLiteral("count"), QString::number(r->transferred_count())}}));
    if (r->has_private_room()) {
      const auto& room = r->private_room();
      // An unnamed private room is titled with the transferred user id.
      const QString name = room.name().empty() ? user : qs(room.name());
      // The new room shares this room's settings and registration, and is freed through pageClosed
      // or with this room.
      auto* next = new ChatRoomPageState(core_, settings_, room.room_id(), name, QStringLiteral("private"), registration_, this);
      emit roomRequested(next);
    }
  });
}

void ChatRoomPageState::pageClosed(QObject* page) {
  // Only objects parented to this room are deleted: video pages, user details and rooms opened
  // from here. deleteLater lets the closing page finish first.
  if (page && page->parent() == this) page->deleteLater();
}

void ChatRoomPageState::openFullText(const QString& messageId) {
  const auto id = parseId(messageId);
  const auto* message = id ? messages_.find(*id) : nullptr;
  if (!message) return;
  // A creation time of 0 gives an empty time text.
  const QString time = message->created_at() == 0 ? QString() : fmtDateTime(message->created_at(), settings_.zone);
  emit fullTextRequested(qs(message->content()), qs(message->sender_nickname()), time);
}

void ChatRoomPageState::setSendingLog(bool on) {
  if (sending_log_ == on) return;
  sending_log_ = on;
  emit sendingLogChanged();
}

// showHud always shows and retitles. dismissHud notifies only when the HUD was visible.
void ChatRoomPageState::showHud(const QString& text) {
  hud_visible_ = true;
  hud_text_ = text;
  emit hudChanged();
}

void ChatRoomPageState::dismissHud() {
  if (!hud_visible_) return;
  hud_visible_ = false;
  emit hudChanged();
}

void ChatRoomPageState::sendDiagnosticLog() {
  // Logs go only to private rooms, one upload at a time.
  if (sending_log_ || !isPrivate()) return;
  setSendingLog(true);
  showHud(t("chat_collectingLogs"));
  // The log content is collected first, then the report; both go to the upload.
  core_.diagnostics.logContent(this, [this](QString log) {
    core_.diagnostics.collectReport(this, [this, log](QString report) { uploadDiagnosticLog(report, log); });
  });
}

void ChatRoomPageState::uploadDiagnosticLog(const QString& report, const QString& log) {
  const DiagnosticUpload upload = buildDiagnosticUpload(report, log);
  // A positive logCut means that many bytes were dropped from the start of the log to fit the
  // upload.
  if (upload.logCut > 0) {
    core_.log.w(QStringLiteral("诊断日志超出上传上限，已省去日志开头 %1 字节").arg(upload.logCut), QStringLiteral("DIAG"));
  }
  // The file name comes from the clock's current time in the room's zone.
  const QString name = diagnosticLogName(core_.clock.now().toTimeZone(settings_.zone));
  const qint64 size = upload.bytes.size();
  // Shared by the upload and the send. It always dismisses the HUD and clears the sending flag,
  // but shows its snack only while the room is live.
  auto fail = [this](const ApiError& error) {
    core_.log.w(QStringLiteral("Failed to send diagnostic log: ") + error.text, QStringLiteral("DIAG"));
    if (!disposed_) emit snackBarRequested(t("chat_sendLogFailed", {{QStringLiteral("error"), said(error)}}));
    dismissHud();
    setSendingLog(false);
  };
  // Only the text changes; the HUD stays visible from showHud.
  hud_text_ = t("chat_uploadingFile");
  emit hudChanged();
  core_.chat.chatUploadMedia(
      upload.bytes, name, size, QStringLiteral("text/plain; charset=utf-8"), this,
      [this, name, size, fail](Result<vorn::ChatMediaUploadResponse, ApiError> uploaded) {
        if (!uploaded) return fail(uploaded.error());
        hud_text_ = t("chat_sending");
        emit hudChanged();
        ChatMessageDraft message;
        message.messageType = QStringLiteral("file");
        message.roomId = room_id_;
        // The content uses the same "name|size" shape as other file messages.
        message.content = name + QLatin1Char('|') + formatFileSize(size);
        message.mediaPath = qs(uploaded->media_path());
        core_.chat.chatSendMessage(message, this, [this, fail](Result<vorn::ChatSendMessageResponse, ApiError> sent) {
          if (!sent) return fail(sent.error());
          if (!disposed_ && sent->has_message()) insertMessage(sent->message());
          dismissHud();
          setSendingLog(false);
        });
      });
}

// Recomputed on every model change; it notifies only when the rows differ. Text messages show
// their content, others their type in brackets.
void ChatRoomPageState::updatePinnedRows() {
  QVariantList rows;
  for (const auto& m : messages_.messages()) {
    if (!m.is_pinned()) continue;
    const QString text = m.message_type() == "text" ? qs(m.content()) : QStringLiteral("[%1]").arg(qs(m.message_type()));
    rows.append(QVariantMap{{QStringLiteral("messageId"), QString::number(m.message_id())},
                            {QStringLiteral("nickname"), qs(m.sender_nickname())},
                            {QStringLiteral("text"), text}});
  }
  if (rows == pinned_rows_) return;
  pinned_rows_ = rows;
  emit pinnedRowsChanged();
}

bool ChatRoomPageState::isSendShortcut(int key, int modifiers) {
  // Control is tested as one bit, so Ctrl+Shift+Return counts while plain Return does not.
  return (key == Qt::Key_Return || key == Qt::Key_Enter) && (modifiers & Qt::ControlModifier);
}

}  // namespace vorn::ui
