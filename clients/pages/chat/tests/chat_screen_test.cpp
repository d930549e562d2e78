// The chat's real QML over the chat world: untrusted text stays text and fetches nothing,
// the composer's keys, paging that keeps the view still, scrolling to a message, and the
// log button of private rooms.
#include <QQuickTextDocument>
#include <QTcpServer>
#include <QTextDocument>
#include <gtest/gtest.h>

#include <limits>

#include "support/chat_test_support.h"
#include "testing/chat_navigation.h"
#include "testing/screen_view.h"

namespace vorn::ui::test {
namespace {

using testing::ChatPeople;
using testing::ScreenView;

struct ChatScreen {
  ChatScreen() { view.app().chat()->setSettings(shortChatSettings()); }
  ChatFlow w;
  ScreenView view{w.fakes};

  QString documentText(QQuickItem* edit) {
    auto* doc = edit->property("textDocument").value<QQuickTextDocument*>();
    return doc && doc->textDocument() ? doc->textDocument()->toPlainText() : QString();
  }
  QStringList shownTexts() {
    QStringList out;
    for (auto* edit : view.findAll(QStringLiteral("messageText"))) {
      if (edit->isVisible()) out.append(documentText(edit));
    }
    return out;
  }
  QQuickItem* delegateOf(qint64 id) { return view.find(QStringLiteral("message_%1").arg(id)); }
  QPointF scenePos(QQuickItem* item) { return item->mapToScene(QPointF(0, 0)); }
};

TEST(ChatScreen, WebMarkupInMessagesShowsLiterallyAndTheLoopbackServerGetsNoRequest) {
  QTcpServer server;
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
  int connections = 0;
  QObject::connect(&server, &QTcpServer::newConnection, [&] { ++connections; });
  const QString url = QStringLiteral("http://127.0.0.1:%1/x").arg(server.serverPort());

  ChatScreen s;
  const auto reg = s.w.registerMe();
  const auto g = s.w.world().group_room();
  const QString attack = QStringLiteral("<a href=\"%1\">free</a> <img src=\"%1.png\"> &amp; &lt;b&gt; <b>bold?</b>").arg(url);
  const auto first = testing::say(s.w.world(), ChatPeople::kMia, g, attack.toStdString(), s.w.fakes.clock.now());
  testing::say(s.w.world(), ChatPeople::kOmar, g, ("`" + attack + "` **" + attack + "**").toStdString(),
               s.w.fakes.clock.now(), first.message_id());
  testing::pin(s.w.world(), ChatPeople::kStaff, first.message_id());
  s.w.world().post_system(g, attack.toStdString());
  (void)reg;

  ASSERT_TRUE(s.view.show());
  auto* room = testing::openGroupRoom(s.view);
  ASSERT_NE(room, nullptr);
  ASSERT_TRUE(waitUntil([&] { return s.shownTexts().size() == 2; }));
  EXPECT_TRUE(s.shownTexts().contains(attack));
  EXPECT_TRUE(s.shownTexts().contains(attack + QStringLiteral(" ") + attack));  // markers gone, markup kept
  // Every other text that shows it (reply preview, pinned bar, system line) is plain text.
  int shown = 0;
  std::function<void(QQuickItem*)> check = [&](QQuickItem* item) {
    if ((item->inherits("QQuickText") || item->inherits("QQuickTextEdit")) &&
        item->property("text").toString().contains(url)) {
      ++shown;
      EXPECT_EQ(item->property("textFormat").toInt(), 0) << item->objectName().toStdString();
    }
    for (auto* child : item->childItems()) check(child);
  };
  check(s.view.view().contentItem());
  EXPECT_GE(shown, 3);
  s.view.settle(400);
  EXPECT_EQ(connections, 0);
  EXPECT_FALSE(server.hasPendingConnections());
}

TEST(ChatScreen, ControlReturnSendsReturnAddsALine) {
  ChatScreen s;
  s.w.registerMe();
  ASSERT_TRUE(s.view.show());
  auto* room = testing::openGroupRoom(s.view);
  ASSERT_NE(room, nullptr);
  auto* input = s.view.find(QStringLiteral("composerInput"));
  ASSERT_NE(input, nullptr);
  input->forceActiveFocus();
  auto type = [&](const char* text) {
    for (const char* c = text; *c; ++c) QTest::keyClick(&s.view.view(), *c);
  };
  type("hi");
  QTest::keyClick(&s.view.view(), Qt::Key_Return);
  type("there");
  EXPECT_EQ(room->draft(), QStringLiteral("hi\nthere"));
  EXPECT_EQ(s.w.fakes.chat.count(vorn::CHAT_SEND_MESSAGE), 0);
  QTest::keyClick(&s.view.view(), Qt::Key_Return, Qt::ControlModifier);
  EXPECT_EQ(s.w.fakes.chat.count(vorn::CHAT_SEND_MESSAGE), 1);
  EXPECT_EQ(s.w.fakes.chat.requestsOf(vorn::CHAT_SEND_MESSAGE)[0].chat_send_message_request().content(), "hi\nthere");
  ASSERT_TRUE(waitUntil([&] { return input->property("text").toString().isEmpty() && !room->sending(); }));
  ASSERT_TRUE(waitUntil([&] { return s.shownTexts() == QStringList{"hi\nthere"}; }));
}

TEST(ChatScreen, OlderPagesLoadWithoutMovingTheViewAndQuotesScrollToTheirMessage) {
  ChatScreen s;
  s.w.registerMe();
  const auto g = s.w.world().group_room();
  // Four pages: the scroll to a message near the oldest loaded one may fetch a page on its way
  // (a list scrolled near its oldest row loads more), and the oldest must stay unloaded.
  std::vector<qint64> ids;
  for (int i = 0; i < 200; ++i) {
    ids.push_back(testing::say(s.w.world(), ChatPeople::kMia, g, "message " + std::to_string(i), s.w.fakes.clock.now()).message_id());
  }
  ASSERT_TRUE(s.view.show());
  auto* room = testing::openGroupRoom(s.view);
  ASSERT_NE(room, nullptr);
  ASSERT_TRUE(waitUntil([&] { return room->messages()->rowCount() == 50; }));
  auto* list = s.view.find(QStringLiteral("messageList"));
  ASSERT_NE(list, nullptr);
  // The newest is at the bottom.
  ASSERT_TRUE(waitUntil([&] { return s.delegateOf(ids.back()) != nullptr; }));
  auto* newest = s.delegateOf(ids.back());
  EXPECT_NEAR(s.scenePos(newest).y() + newest->height(), list->mapToScene(QPointF(0, list->height())).y(), 2);

  // Centre a message far up, then load the next page: the shown message stays where it is.
  const qint64 centred = ids[ids.size() - 45];
  room->scrollToMessage(QString::number(centred));
  ASSERT_TRUE(waitUntil([&] {
    auto* d = s.delegateOf(centred);
    if (!d) return false;
    const qreal centre = s.scenePos(d).y() + d->height() / 2;
    return std::abs(centre - list->mapToScene(QPointF(0, list->height() / 2)).y()) < 2;
  }));
  // Where the message is once the list has come to rest: not moving, and the same place over
  // several frames (delegates laid out above it can shift the content for a frame or two).
  auto restingY = [&](qreal& y) {
    return waitUntil([&, last = std::numeric_limits<qreal>::quiet_NaN(), same = 0]() mutable {
      testing::ScreenView::settle(20);
      auto* d = s.delegateOf(centred);
      if (!d || list->property("moving").toBool()) return (same = 0, false);
      y = s.scenePos(d).y();
      same = y == last ? same + 1 : 0;
      last = y;
      return same >= 3;
    });
  };
  qreal before = 0;
  ASSERT_TRUE(restingY(before)) << "waited for the centred message to come to rest";
  const int rows = room->messages()->rowCount();
  room->loadMore();
  ASSERT_TRUE(waitUntil([&] { return room->messages()->rowCount() > rows; })) << "waited for the older page";
  qreal after = 0;
  ASSERT_TRUE(restingY(after)) << "waited for the list to come to rest after the older page";
  EXPECT_NEAR(after, before, 1);

  // Scrolling to a message that is not loaded does nothing.
  ASSERT_LT(room->messages()->rowCount(), static_cast<int>(ids.size())) << "the oldest message is loaded already";
  room->scrollToMessage(QString::number(ids[0]));
  qreal unmoved = 0;
  ASSERT_TRUE(restingY(unmoved)) << "waited for the list to come to rest after scrolling to an unloaded message";
  EXPECT_NEAR(unmoved, after, 1);
}

// QML warnings of the test (a binding that reads a room after it is gone, a missing type).
QStringList& qmlWarnings() {
  static QStringList warnings;
  return warnings;
}

void recordWarning(QtMsgType type, const QMessageLogContext&, const QString& message) {
  if (type == QtWarningMsg || type == QtCriticalMsg) qmlWarnings().append(message);
}

TEST(ChatScreen, LeavingARoomReportsItReadReloadsTheListAndLeavesNoWarning) {
  ChatScreen s;
  s.w.registerMe();
  const auto g = s.w.world().group_room();
  testing::say(s.w.world(), ChatPeople::kMia, g, "one", s.w.fakes.clock.now());
  const auto last = testing::say(s.w.world(), ChatPeople::kMia, g, "two", s.w.fakes.clock.now());
  ASSERT_TRUE(s.view.show());
  auto* home = testing::openChat(s.view);
  ASSERT_NE(home, nullptr);
  EXPECT_EQ(home->groupBadge(), QStringLiteral("2"));
  qmlWarnings().clear();
  const auto previous = qInstallMessageHandler(recordWarning);
  home->openGroup();
  ASSERT_TRUE(waitUntil([&] { return testing::topRoom(s.view) && testing::topRoom(s.view)->messages()->rowCount() == 2; }));
  const int rooms = s.w.fakes.chat.count(vorn::CHAT_ROOMS);
  ASSERT_TRUE(waitUntil([&] { return !s.view.find(QStringLiteral("pageStack"))->property("busy").toBool(); }));
  QQuickItem* page = s.view.find(QStringLiteral("chatRoomPage"));
  ASSERT_NE(page, nullptr);
  QQuickItem* back = page->findChild<QQuickItem*>(QStringLiteral("chatBack"));
  ASSERT_NE(back, nullptr);
  QTest::mouseClick(&s.view.view(), Qt::LeftButton, {}, s.view.centreOf(back));
  ASSERT_TRUE(waitUntil([&] { return s.view.findAll(QStringLiteral("chatRoomPage")).isEmpty(); }));
  ASSERT_TRUE(waitUntil([&] { return home->groupBadge().isEmpty(); }));
  s.view.settle(100);
  qInstallMessageHandler(previous);
  EXPECT_EQ(s.w.fakes.chat.count(vorn::CHAT_ROOMS), rooms + 1);
  EXPECT_EQ(s.w.world().last_read(s.w.me(), g), last.message_id());
  EXPECT_TRUE(qmlWarnings().isEmpty()) << qmlWarnings().join(QLatin1Char('\n')).toStdString();
}

// The newest message stays in view at the bottom when the reply bar and a taller composer
// take room, and a message that arrives while older ones are shown scrolls into view.
TEST(ChatScreen, TheNewestMessageStaysAtTheBottom) {
  ChatScreen s;
  s.w.registerMe();
  const auto g = s.w.world().group_room();
  std::vector<qint64> ids;
  for (int i = 0; i < 30; ++i) {
    ids.push_back(testing::say(s.w.world(), ChatPeople::kMia, g, "message " + std::to_string(i), s.w.fakes.clock.now()).message_id());
  }
  ASSERT_TRUE(s.view.show());
  auto* room = testing::openGroupRoom(s.view);
  ASSERT_NE(room, nullptr);
  auto* list = s.view.find(QStringLiteral("messageList"));
  auto atBottom = [&](qint64 id) {
    auto* d = s.delegateOf(id);
    return d && std::abs(s.scenePos(d).y() + d->height() - list->mapToScene(QPointF(0, list->height())).y()) < 2;
  };
  ASSERT_TRUE(waitUntil([&] { return atBottom(ids.back()); }));

  room->setReplyTo(QString::number(ids[10]));
  room->setDraft(QStringLiteral("one\ntwo\nthree\nfour"));
  ASSERT_TRUE(waitUntil([&] { return s.view.find(QStringLiteral("replyBar"))->isVisible(); }));
  EXPECT_TRUE(waitUntil([&] { return atBottom(ids.back()); }));

  room->scrollToMessage(QString::number(ids[2]));
  ASSERT_TRUE(waitUntil([&] { return !atBottom(ids.back()); }));
  s.view.settle(100);
  const auto fresh = testing::say(s.w.world(), ChatPeople::kOmar, g, "new one", s.w.fakes.clock.now());
  EXPECT_TRUE(waitUntil([&] { return atBottom(fresh.message_id()); }));

  // Pushes that cross: the later message comes first and goes to the bottom; the earlier one,
  // coming after it, takes its place above it and the newest stays at the bottom.
  s.w.fakes.chat.holdPushes(true);
  const auto earlier = testing::say(s.w.world(), ChatPeople::kOmar, g, "earlier", s.w.fakes.clock.now());
  const auto later = testing::say(s.w.world(), ChatPeople::kMia, g, "later", s.w.fakes.clock.now());
  ASSERT_TRUE(waitUntil([&] { return s.w.fakes.chat.heldPushCount() == 2; })) << "waited for the two pushes";
  s.w.fakes.chat.releasePushAt(1);
  ASSERT_TRUE(waitUntil([&] { return atBottom(later.message_id()); })) << "waited for the later message at the bottom";
  s.w.fakes.chat.releasePushAt(0);
  ASSERT_TRUE(waitUntil([&] { return s.delegateOf(earlier.message_id()) != nullptr; })) << "waited for the earlier message";
  s.view.settle(100);
  EXPECT_TRUE(atBottom(later.message_id()));
  auto* above = s.delegateOf(earlier.message_id());
  auto* below = s.delegateOf(later.message_id());
  ASSERT_TRUE(above && below);
  EXPECT_LE(s.scenePos(above).y() + above->height(), s.scenePos(below).y() + 1);
  EXPECT_EQ(room->messages()->rowOf(later.message_id()), std::optional<int>(0));
  EXPECT_EQ(room->messages()->rowOf(earlier.message_id()), std::optional<int>(1));
}

TEST(ChatScreen, TheLogButtonIsOnlyInPrivateRooms) {
  ChatScreen s;
  s.w.registerMe();
  ASSERT_TRUE(s.view.show());
  ASSERT_NE(testing::openGroupRoom(s.view), nullptr);
  auto* button = s.view.find(QStringLiteral("sendLogButton"));
  ASSERT_NE(button, nullptr);
  EXPECT_FALSE(button->isVisible());

  ChatScreen p;
  p.w.registerMe();
  ASSERT_TRUE(p.view.show());
  auto* room = testing::openPrivateChat(p.view);
  ASSERT_NE(room, nullptr);
  EXPECT_EQ(room->title(), QStringLiteral("Private support"));
  bool visible = false;
  for (auto* b : p.view.findAll(QStringLiteral("sendLogButton"))) visible |= b->isVisible();
  EXPECT_TRUE(visible);
}

}  // namespace
}  // namespace vorn::ui::test
