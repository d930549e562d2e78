#include "testing/chat_navigation.h"

#include <QElapsedTimer>

namespace vorn::ui::testing {
namespace {

// Runs the event loop until `ready` gives something, for at most two seconds.
template <class F>
auto waitFor(F ready) -> decltype(ready()) {
  QElapsedTimer timer;
  timer.start();
  auto value = ready();
  while (!value && timer.elapsed() < 2000) {
    ScreenView::settle(20);
    value = ready();
  }
  ScreenView::settle(150);  // transitions
  return value;
}

}  // namespace

ChatHomePageState* openChat(ScreenView& view) {
  view.app().home()->openSupport();
  return waitFor([&]() -> ChatHomePageState* {
    QQuickItem* page = view.find(QStringLiteral("chatHomePage"));
    auto* home = page ? qobject_cast<ChatHomePageState*>(page->property("home").value<QObject*>()) : nullptr;
    return home && !home->loading() ? home : nullptr;
  });
}

ChatRoomPageState* topRoom(ScreenView& view) {
  ChatRoomPageState* room = nullptr;
  for (QQuickItem* page : view.findAll(QStringLiteral("chatRoomPage"))) {
    if (page->isVisible()) room = qobject_cast<ChatRoomPageState*>(page->property("room").value<QObject*>());
  }
  return room;
}

ChatRoomPageState* openGroupRoom(ScreenView& view) {
  auto* home = openChat(view);
  if (!home) return nullptr;
  home->openGroup();
  return waitFor([&] { return topRoom(view); });
}

ChatRoomPageState* openPrivateChat(ScreenView& view) {
  auto* home = openChat(view);
  if (!home) return nullptr;
  home->openPrivateChat();
  return waitFor([&] { return topRoom(view); });
}

}  // namespace vorn::ui::testing
