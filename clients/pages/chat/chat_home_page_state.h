// The support chat's entry screen: finds out whether this device is registered, shows the
// registration form when it is not, and otherwise the user's profile card, the group room and
// either the entry to the user's own private support chat or, for staff, the list of every
// private room. Rooms it opens are owned by it until their page closes; then the room list is
// loaded again, as it is on every chat push and after registering.
#pragma once

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QVariantList>
#include <functional>
#include <optional>
#include <vector>

#include "pages/chat/chat_register_page_state.h"
#include "pages/chat/chat_settings.h"
#include "pages/core/ui_core.h"
#include "vorn/proto/VornAPI.pb.h"

namespace vorn::ui {

class ChatRoomPageState;

class ChatHomePageState : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(bool registered READ registered NOTIFY changed)
  Q_PROPERTY(bool error READ error NOTIFY changed)
  Q_PROPERTY(vorn::ui::ChatRegisterPageState* registerForm READ registerForm NOTIFY changed)
  Q_PROPERTY(QString userId READ userId NOTIFY changed)
  Q_PROPERTY(bool isAdmin READ isAdmin NOTIFY changed)
  Q_PROPERTY(QString adminLabel READ adminLabel CONSTANT)
  Q_PROPERTY(QColor avatarColor READ avatarColor NOTIFY changed)
  Q_PROPERTY(QString avatarInitials READ avatarInitials NOTIFY changed)
  Q_PROPERTY(QString groupPreview READ groupPreview NOTIFY changed)
  Q_PROPERTY(QString groupBadge READ groupBadge NOTIFY changed)
  Q_PROPERTY(QString privatePreview READ privatePreview NOTIFY changed)
  Q_PROPERTY(QString privateBadge READ privateBadge NOTIFY changed)
  Q_PROPERTY(QString privateHeader READ privateHeader NOTIFY changed)
  Q_PROPERTY(QVariantList privateRooms READ privateRooms NOTIFY changed)

 public:
  static constexpr auto kGroupTitle = "VornVPN 用户群";

  ChatHomePageState(UiCore& core, const ChatSettings& settings, QObject* parent = nullptr);
  ~ChatHomePageState() override;

  bool loading() const { return loading_; }
  bool registered() const { return registered_; }
  bool error() const { return error_; }
  ChatRegisterPageState* registerForm() const { return register_form_; }
  QString userId() const;
  bool isAdmin() const { return registration_ && registration_->is_admin(); }
  QString adminLabel() const;
  QColor avatarColor() const;
  QString avatarInitials() const;
  QString groupPreview() const;
  QString groupBadge() const;
  QString privatePreview() const;
  QString privateBadge() const;
  QString privateHeader() const;
  // Staff's list, most unread first: {name, preview, badge, color, initials}.
  QVariantList privateRooms() const;
  const std::vector<vorn::ChatRoom>& rooms() const { return rooms_; }

  Q_INVOKABLE void initState();
  Q_INVOKABLE void dispose();
  Q_INVOKABLE void openGroup();
  // The private-chat entry of an ordinary user: created (or found) by the server first.
  Q_INVOKABLE void openPrivateChat();
  // Staff: a private room of the list, by its row.
  Q_INVOKABLE void openPrivateRoom(int row);
  // A room page this screen opened was closed.
  Q_INVOKABLE void roomClosed(QObject* room);

  void onRegistered(const vorn::ChatRegisterResponse& response);
  // `then` runs once the reply, or the failure, is in.
  void loadRooms(std::function<void()> then = {});

 signals:
  void changed();
  void roomRequested(QObject* room);
  void snackBarRequested(const QString& text);

 private:
  void checkRegistration();
  void finishLoading();
  void openRoom(qint64 id, const QString& title, const QString& type);
  const vorn::ChatRoom* groupRoom() const;
  std::vector<const vorn::ChatRoom*> privateRoomsSorted() const;
  QString previewOr(const vorn::ChatRoom* room, const char* fallbackKey) const;

  UiCore& core_;
  ChatSettings settings_;
  bool loading_ = true;
  bool registered_ = false;
  bool error_ = false;
  bool disposed_ = false;
  std::optional<vorn::ChatRegisterResponse> registration_;
  std::vector<vorn::ChatRoom> rooms_;
  ChatRegisterPageState* register_form_ = nullptr;
  bool opening_private_chat_ = false;
  QPointer<QObject> private_chat_room_;
  // Room loads are not serialised; only the reply to the newest request is applied.
  quint64 rooms_generation_ = 0;
  QMetaObject::Connection push_connection_;
};

}  // namespace vorn::ui
