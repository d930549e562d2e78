/*
 * Drives the chat entry screen: checkRegistration asks the server whether this device is
 * registered, then either loads the room list before clearing the spinner or builds the
 * registration form, whose callback leads to onRegistered. Room lists arrive asynchronously and
 * carry a generation number, so only the newest reply lands in rooms_; every getter the screen
 * binds is computed from rooms_ and registration_ on each read. Opened rooms are parented to this
 * object until roomClosed schedules their deletion and reloads the list. dispose, which the
 * destructor also runs, stops push-driven reloads and makes late replies do nothing.
 */
#include "pages/chat/chat_home_page_state.h"

#include <algorithm>

#include "pages/chat/chat_room_page_state.h"
#include "pages/chat/chat_user.h"
#include "pages/core/chat_api.h"
#include "pages/core/ui_log.h"
#include "src/utils/tr.h"

namespace vorn::ui {
namespace {

const QString kTag = QStringLiteral("Chat");

// A room without a name is shown by a fixed label that carries its room id.
QString displayName(const vorn::ChatRoom& room) {
  return room.name().empty() ? QStringLiteral("用户 #%1").arg(room.room_id()) : qs(room.name());
}

}  // namespace

ChatHomePageState::ChatHomePageState(UiCore& core, const ChatSettings& settings, QObject* parent)
    : QObject(parent), core_(core), settings_(settings) {}

ChatHomePageState::~ChatHomePageState() { dispose(); }

void ChatHomePageState::initState() {
  checkRegistration();
  // Every event, of any kind and any room, may change what the list shows.
  push_connection_ = connect(&core_.chat, &ChatApi::chatPushReceived, this, [this] {
    if (registered_) loadRooms();
  });
}

void ChatHomePageState::dispose() {
  if (disposed_) return;
  disposed_ = true;
  disconnect(push_connection_);
}

void ChatHomePageState::checkRegistration() {
  // An empty QString is passed to chatRegister; the reply's already_registered flag tells whether
  // the device was registered before, and a failed call sets error_ so that no registration form
  // is offered.
  core_.chat.chatRegister(QString(), this, [this](Result<vorn::ChatRegisterResponse, ApiError> r) {
    if (!r) {
      core_.log.w(QStringLiteral("检查聊天注册状态失败: ") + r.error().text, kTag);
      error_ = true;
    } else if (r->already_registered()) {
      registration_ = *r;
      registered_ = true;
      // The spinner stays until the first room list is in.
      return loadRooms([this] { finishLoading(); });
    }
    finishLoading();
  });
}

void ChatHomePageState::finishLoading() {
  if (disposed_) return;
  // The form is built at most once, and only when the device is known to be unregistered and the
  // check did not fail.
  if (!registered_ && !error_ && !register_form_) {
    register_form_ = new ChatRegisterPageState(
        core_, [this](const vorn::ChatRegisterResponse& response) { onRegistered(response); }, this);
  }
  loading_ = false;
  emit changed();
}

void ChatHomePageState::onRegistered(const vorn::ChatRegisterResponse& response) {
  registration_ = response;
  registered_ = true;
  emit changed();
  loadRooms();
}

void ChatHomePageState::loadRooms(std::function<void()> then) {
  // Each call bumps the generation before sending; a reply whose captured generation is no longer
  // current is dropped, so two quick reloads cannot end on the older list.
  const quint64 generation = ++rooms_generation_;
  core_.chat.chatGetRooms(this, [this, generation, then](Result<vorn::ChatRoomsResponse, ApiError> r) {
    if (!r) {
      core_.log.w(QStringLiteral("加载聊天室失败: ") + r.error().text, kTag);
    } else if (!disposed_ && generation == rooms_generation_) {
      // A reply to an older request that arrives after a newer one's would undo it.
      rooms_.assign(r->rooms().begin(), r->rooms().end());
      emit changed();
    }
    // `then` also runs on failure, on a stale reply and after dispose, so the first load always
    // reaches finishLoading, which checks disposed_ itself.
    if (then) then();
  });
}

QString ChatHomePageState::userId() const { return registration_ ? qs(registration_->user_id()) : QString(); }

QString ChatHomePageState::adminLabel() const { return localizedAdmin(settings_.locale); }

QColor ChatHomePageState::avatarColor() const { return vorn::ui::avatarColor(userId()); }

QString ChatHomePageState::avatarInitials() const { return vorn::ui::avatarInitials(userId()); }

const vorn::ChatRoom* ChatHomePageState::groupRoom() const {
  for (const auto& room : rooms_) {
    if (room.room_type() == "group") return &room;
  }
  return nullptr;
}

std::vector<const vorn::ChatRoom*> ChatHomePageState::privateRoomsSorted() const {
  std::vector<const vorn::ChatRoom*> out;
  for (const auto& room : rooms_) {
    if (room.room_type() == "private") out.push_back(&room);
  }
  // Stable sort by unread count, highest first; rooms with equal counts keep the server's order,
  // so unread counts 0, 3, 3 become 3, 3, 0 with the two 3s in the order they came.
  std::stable_sort(out.begin(), out.end(),
                   [](const vorn::ChatRoom* a, const vorn::ChatRoom* b) { return a->unread_count() > b->unread_count(); });
  return out;
}

QString ChatHomePageState::previewOr(const vorn::ChatRoom* room, const char* fallbackKey) const {
  // One line: the line breaks of a message read as spaces here.
  if (room && room->has_last_message()) return messagePreview(room->last_message()).replace(QLatin1Char('\n'), QLatin1Char(' '));
  return core_.tr.t(QString::fromLatin1(fallbackKey));
}

QString ChatHomePageState::groupPreview() const { return previewOr(groupRoom(), "chat_noMessages"); }

QString ChatHomePageState::groupBadge() const {
  const auto* room = groupRoom();
  return room ? unreadBadgeText(room->unread_count()) : QString();
}

QString ChatHomePageState::privatePreview() const {
  const auto rooms = privateRoomsSorted();
  return previewOr(rooms.empty() ? nullptr : rooms.front(), "chat_privateChatDesc");
}

QString ChatHomePageState::privateBadge() const {
  const auto rooms = privateRoomsSorted();
  return rooms.empty() ? QString() : unreadBadgeText(rooms.front()->unread_count());
}

QString ChatHomePageState::privateHeader() const {
  return QStringLiteral("私聊列表 (%1)").arg(privateRoomsSorted().size());
}

QVariantList ChatHomePageState::privateRooms() const {
  QVariantList out;
  for (const auto* room : privateRoomsSorted()) {
    const QString name = displayName(*room);
    // The name, colour and initials here come from the room's display name, while the profile
    // card's come from the user id.
    out.append(QVariantMap{{QStringLiteral("name"), name},
                           {QStringLiteral("preview"), previewOr(room, "chat_noMessages")},
                           {QStringLiteral("badge"), unreadBadgeText(room->unread_count())},
                           {QStringLiteral("color"), vorn::ui::avatarColor(name)},
                           {QStringLiteral("initials"), vorn::ui::avatarInitials(name)}});
  }
  return out;
}

void ChatHomePageState::openRoom(qint64 id, const QString& title, const QString& type) {
  // registration_ is dereferenced here, so callers check it first; the new room state is parented
  // to this object.
  auto* room = new ChatRoomPageState(core_, settings_, id, title, type, *registration_, this);
  emit roomRequested(room);
}

void ChatHomePageState::openGroup() {
  const auto* room = groupRoom();
  if (!room || !registration_) return;
  openRoom(room->room_id(), qs(room->name()), QStringLiteral("group"));
}

void ChatHomePageState::openPrivateRoom(int row) {
  const auto rooms = privateRoomsSorted();
  // Rows index the same sorted order that privateRooms() exposes, so a row from the list maps to
  // the same room as long as rooms_ has not changed in between.
  if (row < 0 || static_cast<size_t>(row) >= rooms.size() || !registration_) return;
  openRoom(rooms[static_cast<size_t>(row)]->room_id(), displayName(*rooms[static_cast<size_t>(row)]),
           QStringLiteral("private"));
}

void ChatHomePageState::openPrivateChat() {
  // The flag blocks repeated taps while the create request is in flight and stays set until
  // roomClosed receives this room.
  if (opening_private_chat_ || !registration_) return;
  opening_private_chat_ = true;
  core_.chat.chatCreatePrivate(this, [this](Result<vorn::ChatCreatePrivateResponse, ApiError> r) {
    if (!r) {
      core_.log.w(QStringLiteral("创建私聊失败: ") + r.error().text, kTag);
      opening_private_chat_ = false;
      // The reason in the user's language: the link's own failures are not the server's words.
      if (!disposed_) emit snackBarRequested(QStringLiteral("创建私聊失败: ") + core_.tr.reason(apiReason(r.error())));
      return;
    }
    // A reply without a room, or one that arrives after dispose, reopens the entry and opens
    // nothing.
    if (!r->has_room() || disposed_) {
      opening_private_chat_ = false;
      return;
    }
    // The entry stays closed to taps until the room's page is closed again.
    auto* room = new ChatRoomPageState(core_, settings_, r->room().room_id(), core_.tr.t(QStringLiteral("chat_privateChat")),
                                       QStringLiteral("private"), *registration_, this);
    private_chat_room_ = room;
    emit roomRequested(room);
  });
}

void ChatHomePageState::roomClosed(QObject* room) {
  if (room && room == private_chat_room_) opening_private_chat_ = false;
  // Only rooms this screen owns are deleted, and deleteLater defers that until control returns to
  // the event loop, so the caller can finish using the object.
  if (room && room->parent() == this) room->deleteLater();
  if (!disposed_) loadRooms();
}

}  // namespace vorn::ui
