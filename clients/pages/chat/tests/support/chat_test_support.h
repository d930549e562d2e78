// Shared pieces of the chat's tests: messages, event-loop waits and a chat world with users.
#pragma once

#include <QSignalSpy>
#include <memory>
#include <string>

#include "pages/chat/chat_home_page_state.h"
#include "pages/chat/chat_room_page_state.h"
#include "pages/tests/support/screens_world.h"
#include "testing/fake_ui_core.h"
#include "testing/sample_chat.h"
#include "vorn/proto/VornAPI.pb.h"

namespace vorn::ui::test {

inline ChatSettings shortChatSettings() {
  ChatSettings s;
  s.timings.snackBar = 200ms;
  s.timings.replyFocusDelay = 20ms;
  s.timings.scrollToNewest = 20ms;
  s.timings.scrollToMessage = 20ms;
  s.locale = QLocale(QLocale::English, QLocale::UnitedStates);
  s.zone = QTimeZone::utc();
  return s;
}

// The chat over a UI core of fakes whose chat world holds this device and the sample people.
struct ChatFlow {
  ChatFlow() = default;

  std::string me() const { return fakes.chat.deviceId().toStdString(); }
  vorn::peers::ChatWorld& world() { return fakes.chatWorld; }

  // Registers this device (and the other people) and returns the registration.
  vorn::ChatRegisterResponse registerMe(const std::string& userId = "lin", bool staff = false) {
    testing::seedPeople(world(), me(), userId, staff);
    return *world().register_device(me(), userId);
  }

  // Pushes of the seeding still on their way are delivered before a screen subscribes, as
  // they would have been long before it opened.
  static void deliverPending() { QCoreApplication::processEvents(); }

  ChatHomePageState& startHome() {
    deliverPending();
    home = std::make_unique<ChatHomePageState>(fakes.core(), settings);
    QObject::connect(home.get(), &ChatHomePageState::snackBarRequested, [this](const QString& s) { snacks.append(s); });
    QObject::connect(home.get(), &ChatHomePageState::roomRequested, [this](QObject* r) {
      opened.append(qobject_cast<ChatRoomPageState*>(r));
    });
    home->initState();
    return *home;
  }

  std::unique_ptr<ChatRoomPageState> room(std::int64_t id, const QString& type, const vorn::ChatRegisterResponse& reg,
                                          bool start = true) {
    deliverPending();
    auto r = std::make_unique<ChatRoomPageState>(fakes.core(), settings, id, QStringLiteral("Room"), type, reg);
    QObject::connect(r.get(), &ChatRoomPageState::snackBarRequested, [this](const QString& s) { snacks.append(s); });
    if (start) r->initState();
    return r;
  }

  testing::FakeUiCore fakes;
  ChatSettings settings = shortChatSettings();
  std::unique_ptr<ChatHomePageState> home;
  QList<ChatRoomPageState*> opened;
  QStringList snacks;
};

// The texts a room shows, newest first.
inline QStringList contents(ChatRoomPageState& room) {
  QStringList out;
  for (const auto& m : room.messages()->messages()) out.append(QString::fromStdString(m.content()));
  return out;
}

inline vorn::ChatMessageItem textMessage(qint64 id, const std::string& sender, const std::string& content,
                                         qint64 createdAt = 0) {
  vorn::ChatMessageItem m;
  m.set_message_id(id);
  m.set_sender_id(sender);
  m.set_sender_nickname(sender);
  m.set_message_type("text");
  m.set_content(content);
  m.set_created_at(createdAt);
  return m;
}

}  // namespace vorn::ui::test
