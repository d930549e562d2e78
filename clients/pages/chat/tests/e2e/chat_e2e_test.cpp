// The chat end to end: the chat screens' states over the real API facade, the real local
// service in a child process and the test API server's chat world as a process of its own
// (vorn-peer-api --chat-world), seeded and inspected through its commands.
#include <QFile>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "e2e/support/service_world.h"
#include "pages/chat/chat_home_page_state.h"
#include "pages/chat/chat_room_page_state.h"
#include "pages/core/adapters/chat_api_adapter.h"
#include "support/peer_process.h"
#include "support/wait.h"
#include "testing/fake_ui_core.h"
#include "testing/sample_media.h"
#include "vorn_vpn_kit/src/media_cache.h"

namespace vorn::ui::test {
namespace {

using namespace std::chrono_literals;

// The id in the "MESSAGE id=N ..." line of a chat-send, or 0.
qint64 sentId(const std::optional<QStringList>& lines) {
  if (!lines || lines->isEmpty() || !lines->front().startsWith(QLatin1String("MESSAGE id="))) return 0;
  return lines->front().section(QLatin1Char(' '), 1, 1).section(QLatin1Char('='), 1).toLongLong();
}

// The service world with vorn-peer-api --chat-world as its API server, and the fakes that
// fill the rest of a UI core around the real chat calls.
struct ChatWorldProcess {
  ChatWorldProcess() {
    auto certs = world.pki->standard();
    EXPECT_TRUE(certs.has_value());
    server = std::make_unique<PeerProcess>(
        QStringLiteral(VORN_PEER_API_EXE),
        QStringList{QStringLiteral("--address"), QStringLiteral("127.0.0.1"), QStringLiteral("--cert"),
                    QString::fromStdString(certs->good.cert_file), QStringLiteral("--key"),
                    QString::fromStdString(certs->good.key_file), QStringLiteral("--chat-world")});
    EXPECT_TRUE(server->ready()) << server->startError().toStdString();
    world.options.server = UiSettings{QString::fromLatin1(ServiceWorld::kApiHost), server->port()};
    settings.locale = QLocale(QLocale::English, QLocale::UnitedStates);
  }
  UiCore core(ChatApi& chat) {
    return UiCore{fakes.vpn,   fakes.api,       fakes.user, fakes.storage, fakes.updates, fakes.platform, fakes.log,
                  fakes.clock, fakes.generator, fakes.tr,   fakes.names,   chat,          fakes.diagnostics};
  }

  // What `chat-unread` says of the device's user in the room: its unread count and read mark.
  QString unread(const QString& device, const QString& room) {
    return server->command(QStringLiteral("chat-unread %1 %2").arg(device, room)).value_or(QStringList()).join(QLatin1Char('|'));
  }
  // How many read receipts that name the message the server has received.
  int receiptsOf(qint64 id) {
    const QString names = QStringLiteral("last_read_msg_id: %1 ").arg(id);
    int n = 0;
    for (const auto& l : server->command(QStringLiteral("requests")).value_or(QStringList())) {
      if (l.contains(QLatin1String("type=CHAT_READ_RECEIPT")) && l.contains(names)) ++n;
    }
    return n;
  }

  ServiceWorld world;
  std::unique_ptr<PeerProcess> server;
  testing::FakeUiCore fakes;
  ChatSettings settings;
};

TEST(ChatEndToEnd, AnotherUsersMessageReachesTheOpenRoomByPushAndLeavingReportsItRead) {
  ChatWorldProcess e2e;
  auto& world = e2e.world;
  auto& server = *e2e.server;
  const QString me = QStringLiteral("SECURE-ID-CHAT-A");
  ASSERT_TRUE(world.start(me));
  EXPECT_TRUE(server.command(QStringLiteral("chat-register device-b bob")));
  ChatApiAdapter chat(*world.api);
  UiCore core = e2e.core(chat);
  ChatSettings& settings = e2e.settings;

  // Registration through the form, then the group room.
  ChatHomePageState home(core, settings);
  QList<ChatRoomPageState*> rooms;
  QObject::connect(&home, &ChatHomePageState::roomRequested,
                   [&](QObject* r) { rooms.append(qobject_cast<ChatRoomPageState*>(r)); });
  home.initState();
  ASSERT_TRUE(waitUntil([&] { return !home.loading(); }, 60s));
  ASSERT_NE(home.registerForm(), nullptr);
  home.registerForm()->setUserId(QStringLiteral("alice"));
  home.registerForm()->submit();
  ASSERT_TRUE(waitUntil([&] { return home.registered() && !home.rooms().empty(); }, 60s));
  home.openGroup();
  ASSERT_EQ(rooms.size(), 1);
  ChatRoomPageState& room = *rooms.front();
  room.initState();
  ASSERT_TRUE(waitUntil([&] { return !room.hasMore(); }, 60s));  // the first (empty) page is in

  // B writes while A's room is open: the push shows it at once.
  ASSERT_TRUE(server.command(QStringLiteral("chat-send device-b group hello from bob")));
  ASSERT_TRUE(waitUntil([&] { return room.messages()->rowCount() == 1; }, 60s));
  EXPECT_EQ(room.messages()->messages().front().content(), "hello from bob");
  EXPECT_EQ(room.messages()->messages().front().sender_id(), "bob");

  // A sends too: one bubble, though the own message also comes back as a push.
  room.setDraft(QStringLiteral("hi bob"));
  room.sendTextMessage();
  ASSERT_TRUE(waitUntil([&] { return !room.sending() && room.messages()->rowCount() == 2; }, 60s));
  const qint64 newest = sentId(server.command(QStringLiteral("chat-send device-b group still there?")));
  ASSERT_NE(newest, 0);
  ASSERT_TRUE(waitUntil([&] { return room.messages()->rowCount() == 3; }, 60s));
  spin(200ms);
  EXPECT_EQ(room.messages()->rowCount(), 3);
  EXPECT_EQ(room.messages()->messages().front().message_id(), newest);

  // The push's receipt moves the server's read mark to the newest message; leaving reports it
  // once more. Receipts are requests of their own and reach the server in any order, so what
  // is checked is the mark they leave and how many name the newest message.
  const auto unread = [&] { return e2e.unread(me, QStringLiteral("group")); };
  const QString allRead = QStringLiteral("UNREAD n=0 last_read=%1").arg(newest);
  ASSERT_TRUE(waitUntil([&] { return unread() == allRead; }, 60s)) << unread().toStdString();
  EXPECT_EQ(e2e.receiptsOf(newest), 1);
  room.dispose();
  home.roomClosed(&room);
  EXPECT_TRUE(waitUntil([&] { return e2e.receiptsOf(newest) == 2; }, 60s))
      << "waited for the leaving room's receipt; receipts naming the newest message: " << e2e.receiptsOf(newest);
  EXPECT_EQ(unread(), allRead);
  EXPECT_TRUE(waitUntil([&] { return home.groupBadge().isEmpty() && home.groupPreview() == QStringLiteral("bob: still there?"); }, 60s));
}

// Pushes travel on streams of their own and may reach the room in another order than the
// server made the messages. Here they cross every time: the server holds the earlier
// message's push back until the later one is in the room. The room still shows them in
// message order, and the server's read mark ends on the later one.
TEST(ChatEndToEnd, PushesThatCrossShowInMessageOrderAndTheReadMarkStaysOnTheNewest) {
  ChatWorldProcess e2e;
  auto& world = e2e.world;
  auto& server = *e2e.server;
  const QString me = QStringLiteral("SECURE-ID-CROSS-A");
  ASSERT_TRUE(world.start(me));
  ASSERT_TRUE(server.command(QStringLiteral("chat-register %1 alice").arg(me)));
  ASSERT_TRUE(server.command(QStringLiteral("chat-register device-b bob")));
  ChatApiAdapter chat(*world.api);
  UiCore core = e2e.core(chat);
  vorn::ChatRegisterResponse reg;
  reg.set_user_id("alice");
  ChatRoomPageState room(core, e2e.settings, 1, QStringLiteral("group"), QStringLiteral("group"), reg);
  QSignalSpy scrolled(&room, &ChatRoomPageState::scrollToNewestRequested);
  room.initState();
  ASSERT_TRUE(waitUntil([&] { return !room.hasMore(); }, 60s)) << "waited for the first (empty) page";

  ASSERT_TRUE(server.command(QStringLiteral("push-hold 1")));
  const qint64 earlier = sentId(server.command(QStringLiteral("chat-send device-b group earlier")));
  const qint64 later = sentId(server.command(QStringLiteral("chat-send device-b group later")));
  ASSERT_LT(earlier, later);
  ASSERT_NE(earlier, 0);
  ASSERT_TRUE(waitUntil([&] { return room.messages()->rowCount() == 1; }, 60s)) << "waited for the later push";
  EXPECT_EQ(room.messages()->messages().front().message_id(), later);
  const QString readToLater = QStringLiteral("UNREAD n=0 last_read=%1").arg(later);
  ASSERT_TRUE(waitUntil([&] { return e2e.unread(me, QStringLiteral("group")) == readToLater; }, 60s))
      << "waited for the later message's receipt: " << e2e.unread(me, QStringLiteral("group")).toStdString();

  EXPECT_EQ(server.command(QStringLiteral("push-release")).value_or(QStringList()), QStringList{"RELEASED n=1"});
  ASSERT_TRUE(waitUntil([&] { return room.messages()->rowCount() == 2; }, 60s)) << "waited for the earlier push";
  EXPECT_EQ(room.messages()->messages()[0].message_id(), later);
  EXPECT_EQ(room.messages()->messages()[1].message_id(), earlier);
  EXPECT_EQ(scrolled.count(), 1);  // to the later message only: the earlier one went above it

  room.dispose();
  EXPECT_TRUE(waitUntil([&] { return e2e.receiptsOf(later) == 2; }, 60s)) << "waited for the leaving room's receipt";
  EXPECT_EQ(e2e.unread(me, QStringLiteral("group")), readToLater);
}

// A 9 MiB picture, sent by A through the room's media flow, the facade and the local
// service, is downloaded by B through a facade of its own and arrives byte for byte.
TEST(ChatEndToEnd, ANineMebibytePictureSentByAIsDownloadedByteExactByB) {
  ChatWorldProcess e2e;
  auto& world = e2e.world;
  auto& server = *e2e.server;
  ASSERT_TRUE(world.start(QStringLiteral("SECURE-ID-MEDIA-A")));
  EXPECT_TRUE(server.command(QStringLiteral("chat-register SECURE-ID-MEDIA-A alice")));
  EXPECT_TRUE(server.command(QStringLiteral("chat-register SECURE-ID-MEDIA-B bob")));

  // A JPEG travels unchanged; trailing bytes after its end make it 9 MiB and change nothing
  // for a decoder (the thumbnail is still made).
  QByteArray picture = testing::samplePicture({1600, 1000}, "JPG");
  QByteArray tail((9 << 20) - picture.size(), Qt::Uninitialized);
  QRandomGenerator gen(7);
  for (auto& c : tail) c = static_cast<char>(gen.bounded(256));
  picture += tail;
  QTemporaryDir disk;
  const QString file = disk.filePath(QStringLiteral("big.jpg"));
  QFile out(file);
  ASSERT_TRUE(out.open(QIODevice::WriteOnly));
  out.write(picture);
  out.close();

  ChatApiAdapter chatA(*world.api);
  UiCore core = e2e.core(chatA);
  const ChatSettings& settings = e2e.settings;
  vorn::ChatRegisterResponse reg;
  reg.set_user_id("alice");
  ChatRoomPageState room(core, settings, 1, QStringLiteral("group"), QStringLiteral("group"), reg);
  QStringList snacks;
  QObject::connect(&room, &ChatRoomPageState::snackBarRequested, [&](const QString& t) { snacks.append(t); });
  room.initState();
  room.media()->sendFile(file);
  ASSERT_TRUE(waitUntil([&] { return !room.hudVisible() && (room.messages()->rowCount() == 1 || !snacks.isEmpty()); }, 60s));
  ASSERT_TRUE(snacks.isEmpty()) << snacks.join(QLatin1Char('\n')).toStdString();
  const auto sent = room.messages()->messages().front();
  EXPECT_EQ(sent.message_type(), "image");
  EXPECT_FALSE(sent.media_thumbnail_path().empty());

  // B: another facade on the same service, its own media cache.
  world.launchOnStart = false;
  auto b = VornApi::create(world.ui.api(), world.options);
  ASSERT_TRUE(b.has_value());
  std::optional<Result<void, QString>> started;
  (*b)->start(QStringLiteral("SECURE-ID-MEDIA-B"), [&](Result<void, QString> r) { started = std::move(r); });
  ASSERT_TRUE(waitUntil([&] { return started.has_value(); }, 60s));
  ASSERT_TRUE(*started);
  QTemporaryDir cacheB;
  MediaCache cache(**b, cacheB.path());
  std::optional<std::optional<QString>> got;
  cache.getFile(QString::fromStdString(sent.media_path()), nullptr, [&](Result<QString, Reason> f) {
    got = f ? std::optional<QString>(*f) : std::nullopt;
  });
  ASSERT_TRUE(waitUntil([&] { return got.has_value(); }, 60s));
  ASSERT_TRUE(got->has_value());
  QFile in(**got);
  ASSERT_TRUE(in.open(QIODevice::ReadOnly));
  const QByteArray downloaded = in.readAll();
  EXPECT_EQ(downloaded.size(), picture.size());
  EXPECT_TRUE(downloaded == picture);
}

}  // namespace
}  // namespace vorn::ui::test
