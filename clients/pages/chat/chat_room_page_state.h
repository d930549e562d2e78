// One chat room, group or private: its messages newest first with older pages loaded on
// demand, kept current from the chat push stream, read receipts, the composer (text with
// mentions and a reply target), the message actions (reply; staff: pin, delete), the staff's
// user actions (profile, transfer to a private room) and, in private rooms, the upload of the
// diagnostic log. Rooms are opened by the chat home and by a transfer; the page (QML) shows
// what this state holds and calls its actions.
#pragma once

#include <QObject>
#include <QPointer>
#include <QVariantList>
#include <optional>

#include "pages/chat/chat_message_model.h"
#include "pages/chat/chat_room_media.h"
#include "pages/chat/chat_settings.h"
#include "pages/core/ui_core.h"
#include "vorn/proto/VornAPI.pb.h"

namespace vorn::ui {

class ChatRoomPageState : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString title READ title CONSTANT)
  Q_PROPERTY(bool isPrivate READ isPrivate CONSTANT)
  Q_PROPERTY(bool isAdmin READ isAdmin CONSTANT)
  Q_PROPERTY(vorn::ui::ChatMessageModel* messages READ messages CONSTANT)
  Q_PROPERTY(QVariantList pinnedRows READ pinnedRows NOTIFY pinnedRowsChanged)
  Q_PROPERTY(bool replyActive READ replyActive NOTIFY replyChanged)
  Q_PROPERTY(QString replyTitle READ replyTitle NOTIFY replyChanged)
  Q_PROPERTY(QString replyText READ replyText NOTIFY replyChanged)
  Q_PROPERTY(bool sending READ sending NOTIFY sendingChanged)
  Q_PROPERTY(bool sendingLog READ sendingLog NOTIFY sendingLogChanged)
  Q_PROPERTY(bool loadingMore READ loadingMore NOTIFY loadingMoreChanged)
  Q_PROPERTY(bool hasMore READ hasMore NOTIFY hasMoreChanged)
  Q_PROPERTY(QString draft READ draft WRITE setDraft NOTIFY draftChanged)
  Q_PROPERTY(bool hudVisible READ hudVisible NOTIFY hudChanged)
  Q_PROPERTY(QString hudText READ hudText NOTIFY hudChanged)
  Q_PROPERTY(vorn::ui::ChatRoomMedia* media READ media CONSTANT)

 public:
  // Opened with the viewer's registration; its user id marks the own messages, its staff
  // flag offers the staff's actions.
  ChatRoomPageState(UiCore& core, const ChatSettings& settings, qint64 roomId, QString title, QString roomType,
                    vorn::ChatRegisterResponse registration, QObject* parent = nullptr);
  ~ChatRoomPageState() override;

  qint64 roomId() const { return room_id_; }
  QString title() const { return title_; }
  bool isPrivate() const { return room_type_ == QLatin1String("private"); }
  bool isAdmin() const { return registration_.is_admin(); }
  QString roomType() const { return room_type_; }
  const vorn::ChatRegisterResponse& registration() const { return registration_; }
  ChatMessageModel* messages() { return &messages_; }
  QVariantList pinnedRows() const { return pinned_rows_; }
  bool replyActive() const { return reply_to_.has_value(); }
  QString replyTitle() const;
  QString replyText() const;
  std::optional<qint64> replyTargetId() const;
  bool sending() const { return sending_; }
  bool sendingLog() const { return sending_log_; }
  bool loadingMore() const { return loading_more_; }
  bool hasMore() const { return has_more_; }
  QString draft() const { return draft_; }
  void setDraft(const QString& text);
  bool hudVisible() const { return hud_visible_; }
  QString hudText() const { return hud_text_; }
  ChatRoomMedia* media() { return &media_; }

  // Start: the first load and the push subscription.
  Q_INVOKABLE void initState();
  // Leaving: ends the subscription and reports the newest message as read.
  Q_INVOKABLE void dispose();

  Q_INVOKABLE void loadMessages();
  Q_INVOKABLE void loadMore();
  // On every scroll: `fromOldest` is how far the view is from the oldest loaded message.
  Q_INVOKABLE void onScroll(qreal fromOldest);
  Q_INVOKABLE void sendTextMessage();
  // Ids travel as decimal texts: QML numbers cannot hold every 64-bit id.
  Q_INVOKABLE void setReplyTo(const QString& messageId);
  Q_INVOKABLE void cancelReply();
  Q_INVOKABLE void scrollToMessage(const QString& messageId);
  Q_INVOKABLE void showMessageActions(const QString& messageId);
  Q_INVOKABLE void chooseMessageAction(const QString& action);
  Q_INVOKABLE void showUserActions(const QString& messageId);
  Q_INVOKABLE void chooseUserAction(const QString& action);
  Q_INVOKABLE void showUserInfo(const QString& userId);
  Q_INVOKABLE void confirmTransferToPrivate(const QString& userId);
  Q_INVOKABLE void answerTransfer(bool yes);
  Q_INVOKABLE void sendDiagnosticLog();
  Q_INVOKABLE void openFullText(const QString& messageId);
  // A page this room opened (a private room after a transfer, a profile) was closed.
  Q_INVOKABLE void pageClosed(QObject* page);

  // Ctrl+Return (Command+Return on a Mac keyboard, which Qt reports as Control) sends;
  // Return alone is left to the text field.
  Q_INVOKABLE static bool isSendShortcut(int key, int modifiers);

  // The media of a message that arrived by push are fetched ahead.
  void precacheMedia(const vorn::ChatMessageItem& message);

 signals:
  void pinnedRowsChanged();
  void replyChanged();
  void sendingChanged();
  void sendingLogChanged();
  void loadingMoreChanged();
  void hasMoreChanged();
  void draftChanged();
  void hudChanged();
  void snackBarRequested(const QString& text);
  void scrollToNewestRequested();
  void scrollToRowRequested(int row);
  void focusComposerRequested();
  // Each entry: {action, text, icon, danger}.
  void messageActionsRequested(const QVariantList& actions);
  void userActionsRequested(const QVariantList& actions);
  void transferConfirmRequested(const QString& title, const QString& text, const QString& cancel,
                                const QString& confirm);
  // Pages to push; each is owned by this state until `pageClosed`.
  void roomRequested(QObject* room);
  void userDetailRequested(QObject* detail);
  void fullTextRequested(const QString& text, const QString& nickname, const QString& time);

 private:
  friend class ChatRoomMedia;

  // The row where the message now stands.
  int insertMessage(const vorn::ChatMessageItem& message);
  void markRead(qint64 messageId);
  void onPush(const vorn::ChatPushEvent& event);
  void setSending(bool on);
  void setSendingLog(bool on);
  void showHud(const QString& text);
  void dismissHud();
  void updatePinnedRows();
  void uploadDiagnosticLog(const QString& report, const QString& log);
  void reportUncaught(const QString& error);
  std::optional<qint64> parseId(const QString& text) const;
  QString t(const char* key, const QVariantMap& args = {}) const;
  // A failed call's reason in the user's language.
  QString said(const ApiError& error) const;

  UiCore& core_;
  ChatSettings settings_;
  qint64 room_id_;
  QString title_;
  QString room_type_;
  vorn::ChatRegisterResponse registration_;
  ChatMessageModel messages_;
  QVariantList pinned_rows_;
  std::optional<vorn::ChatMessageItem> reply_to_;
  bool sending_ = false;
  bool sending_log_ = false;
  bool loading_more_ = false;
  bool has_more_ = true;
  bool disposed_ = false;
  QString draft_;
  bool hud_visible_ = false;
  QString hud_text_;
  // Loads are not serialised; only the reply to the newest one is applied. A reload also
  // outdates an older page still on its way.
  quint64 load_generation_ = 0;
  // The newest message this room has reported read. Receipts travel as separate requests and
  // pushes can arrive out of order, so a receipt below it would move the server's read mark
  // back (or be ignored by it): only a higher one is sent. Leaving reports the newest anyway.
  qint64 reported_read_ = 0;
  std::optional<vorn::ChatMessageItem> action_target_;
  QString user_action_target_;
  QString transfer_target_;
  QMetaObject::Connection push_connection_;
  ChatRoomMedia media_;
};

}  // namespace vorn::ui
