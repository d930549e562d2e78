// The chat end to end: the chat screens' states over the real API facade, the real local
// service in a child process and the test API server's chat world as a process of its own
// (vorn-peer-api --chat-world), seeded and inspected through its commands.
#include <QProcess>
#include <gtest/gtest.h>

#include "e2e/support/service_world.h"
#include "pages/chat/chat_home_page_state.h"
#include "pages/chat/chat_room_page_state.h"
#include "pages/core/adapters/chat_api_adapter.h"
#include "support/wait.h"
#include "testing/fake_ui_core.h"

namespace vorn::ui::test {
namespace {

using namespace std::chrono_literals;

// vorn-peer-api with its chat world; one command per line, answered up to "OK" or "ERR".
class ChatServerProcess {
 public:
  ChatServerProcess(const std::string& cert, const std::string& key) {
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start(QStringLiteral(VORN_PEER_API_EXE),
                   {"--address", "127.0.0.1", "--cert", QString::fromStdString(cert), "--key",
                    QString::fromStdString(key), "--chat-world"});
    EXPECT_TRUE(process_.waitForStarted(5000));
    const QString ready = line();
    EXPECT_TRUE(ready.startsWith(QStringLiteral("READY port="))) << ready.toStdString();
    port_ = static_cast<std::uint16_t>(ready.mid(11).toUInt());
  }
  ~ChatServerProcess() {
    process_.closeWriteChannel();
    if (!process_.waitForFinished(5000)) process_.kill();
  }

  std::uint16_t port() const { return port_; }

  QStringList command(const QString& text) {
    process_.write((text + QLatin1Char('\n')).toUtf8());
    QStringList out;
    for (;;) {
      const QString l = line();
      out.append(l);
      if (l == QLatin1String("OK") || l.startsWith(QLatin1String("ERR")) || l.isEmpty()) return out;
    }
  }

 private:
  QString line() {
    while (!process_.canReadLine()) {
      if (!process_.waitForReadyRead(10000)) return {};
    }
    return QString::fromUtf8(process_.readLine()).trimmed();
  }

  QProcess process_;
  std::uint16_t port_ = 0;
};

TEST(ChatEndToEnd, AnotherUsersMessageReachesTheOpenRoomByPushAndLeavingReportsItRead) {
  ServiceWorld world;
  auto certs = world.pki->standard();
  ASSERT_TRUE(certs.has_value());
  ChatServerProcess server(certs->good.cert_file, certs->good.key_file);
  world.options.server = UiSettings{QString::fromLatin1(ServiceWorld::kApiHost), server.port()};
  const QString me = QStringLiteral("SECURE-ID-CHAT-A");
  ASSERT_TRUE(world.start(me));
  EXPECT_EQ(server.command(QStringLiteral("chat-register device-b bob")).back(), QStringLiteral("OK"));

  ChatApiAdapter chat(*world.api);
  testing::FakeUiCore fakes;
  UiCore core{fakes.vpn,   fakes.api, fakes.user, fakes.storage, fakes.updates, fakes.platform, fakes.log,
              fakes.clock, fakes.generator, fakes.tr, fakes.names, chat, fakes.diagnostics};
  ChatSettings settings;
  settings.locale = QLocale(QLocale::English, QLocale::UnitedStates);

  // Registration through the form, then the group room.
  ChatHomePageState home(core, settings);
  QList<ChatRoomPageState*> rooms;
  QObject::connect(&home, &ChatHomePageState::roomRequested,
                   [&](QObject* r) { rooms.append(qobject_cast<ChatRoomPageState*>(r)); });
  home.initState();
  ASSERT_TRUE(waitUntil([&] { return !home.loading(); }, 10s));
  ASSERT_NE(home.registerForm(), nullptr);
  home.registerForm()->setUserId(QStringLiteral("alice"));
  home.registerForm()->submit();
  ASSERT_TRUE(waitUntil([&] { return home.registered() && !home.rooms().empty(); }, 10s));
  home.openGroup();
  ASSERT_EQ(rooms.size(), 1);
  ChatRoomPageState& room = *rooms.front();
  room.initState();
  ASSERT_TRUE(waitUntil([&] { return !room.hasMore(); }, 10s));  // the first (empty) page is in

  // B writes while A's room is open: the push shows it at once.
  auto sent = server.command(QStringLiteral("chat-send device-b group hello from bob"));
  ASSERT_EQ(sent.back(), QStringLiteral("OK"));
  ASSERT_TRUE(waitUntil([&] { return room.messages()->rowCount() == 1; }, 10s));
  EXPECT_EQ(room.messages()->messages().front().content(), "hello from bob");
  EXPECT_EQ(room.messages()->messages().front().sender_id(), "bob");

  // A sends too: one bubble, though the own message also comes back as a push.
  room.setDraft(QStringLiteral("hi bob"));
  room.sendTextMessage();
  ASSERT_TRUE(waitUntil([&] { return !room.sending() && room.messages()->rowCount() == 2; }, 10s));
  sent = server.command(QStringLiteral("chat-send device-b group still there?"));
  ASSERT_TRUE(waitUntil([&] { return room.messages()->rowCount() == 3; }, 10s));
  spin(200ms);
  EXPECT_EQ(room.messages()->rowCount(), 3);
  const qint64 newest = room.messages()->messages().front().message_id();

  // Leaving the room reports the newest message as read (once more, after the push's own
  // receipts): A's unread count is 0.
  auto receipts = [&] {
    QStringList out;
    for (const auto& l : server.command(QStringLiteral("requests"))) {
      if (l.contains(QLatin1String("type=CHAT_READ_RECEIPT"))) out.append(l);
    }
    return out;
  };
  const QString newestRead = QStringLiteral("last_read_msg_id: %1 ").arg(newest);
  ASSERT_TRUE(waitUntil([&] { return !receipts().isEmpty() && receipts().back().contains(newestRead); }, 10s));
  const qsizetype before = receipts().size();
  room.dispose();
  home.roomClosed(&room);
  const QString expected = QStringLiteral("UNREAD n=0 last_read=%1").arg(newest);
  EXPECT_TRUE(waitUntil([&] {
    return server.command(QStringLiteral("chat-unread %1 group").arg(me)).front() == expected;
  }, 10s)) << server.command(QStringLiteral("chat-unread %1 group").arg(me)).front().toStdString();
  ASSERT_TRUE(waitUntil([&] { return receipts().size() == before + 1; }, 10s));
  EXPECT_TRUE(receipts().back().contains(newestRead)) << receipts().back().toStdString();
  EXPECT_TRUE(waitUntil([&] { return home.groupBadge().isEmpty() && home.groupPreview() == QStringLiteral("bob: still there?"); }, 10s));
}

}  // namespace
}  // namespace vorn::ui::test
