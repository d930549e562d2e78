/*
 * Drives the app to the chat screens the way a user would and waits for each page: openChat
 * presses support and waits for a loaded chat home, and the room openers go through it, then wait
 * for a visible room page.
 */
#include "testing/chat_navigation.h"

#include <QDeadlineTimer>

namespace vorn::ui::testing {
namespace {

// Runs the event loop until `ready` gives something, then until no page or popup moves.
template <class F>
auto waitFor(ScreenView& view, F ready) -> decltype(ready()) {
  // Polling stops after 20 seconds; on timeout the last falsy value is returned, after transitions
  // have still settled.
  QDeadlineTimer deadline(20000);
  auto value = ready();
  while (!value && !deadline.hasExpired()) {
    ScreenView::settle(20);
    value = ready();
  }
  view.settleTransitions();
  return value;
}

}  // namespace

ChatHomePageState* openChat(ScreenView& view) {
  view.app().home()->openSupport();
  return waitFor(view, [&]() -> ChatHomePageState* {
    QQuickItem* page = view.find(QStringLiteral("chatHomePage"));
    auto* home = page ? qobject_cast<ChatHomePageState*>(page->property("home").value<QObject*>()) : nullptr;
    return home && !home->loading() ? home : nullptr;
  });
}

ChatRoomPageState* topRoom(ScreenView& view) {
  ChatRoomPageState* room = nullptr;
  for (QQuickItem* page : view.findAll(QStringLiteral("chatRoomPage"))) {
    // Of several visible room pages, the last one findAll lists wins.
    if (page->isVisible()) room = qobject_cast<ChatRoomPageState*>(page->property("room").value<QObject*>());
  }
  return room;
}

ChatRoomPageState* openGroupRoom(ScreenView& view) {
  auto* home = openChat(view);
  if (!home) return nullptr;
  home->openGroup();
  return waitFor(view, [&] { return topRoom(view); });
}

ChatRoomPageState* openPrivateChat(ScreenView& view) {
  auto* home = openChat(view);
  if (!home) return nullptr;
  home->openPrivateChat();
  return waitFor(view, [&] { return topRoom(view); });
}

}  // namespace vorn::ui::testing
