// The API facade against the scripted service: the socket path, the handshake and its
// repetition, pushes into the API state and the chat signal, how request calls fail, and
// the QML face of the calls.
#include "vorn_vpn_kit/src/vorn_api.h"

#include <gtest/gtest.h>

#include <QJSEngine>
#include <QSignalSpy>

#include "support/facade_world.h"
#include "support/text.h"
#include "support/wait.h"
#include "vorn/runtime_dir.h"
#include "vorn_vpn_kit/src/utils/app_version.h"

namespace vorn::ui::test {
namespace {

using namespace std::chrono_literals;

TEST(VornApiSocketPath, APathOf104BytesOrMoreMovesToTheFallbackDirectory) {
  LogCapture log;
  // The expected moved path is built from this directory, so the case loop cannot run without it.
  const auto fallback = vorn::fallback_runtime_dir();
  ASSERT_TRUE(fallback);
  const QString fallback_socket = QString::fromStdString(*fallback) + q("/vv.s");
  struct Case {
    int length;  // of "<dir>/vv.s" in bytes
    bool moved;
  };
  // The cases sit on both sides of the limit: 103 bytes keeps the path in place, 104 is the first
  // length that moves it, and 140 is well past it.
  for (const Case c : {Case{103, false}, Case{104, true}, Case{140, true}}) {
    SCOPED_TRACE(c.length);
    // "é" takes two bytes: the limit counts bytes, not characters.
    const QString dir = q("/tmp/é") + QString(c.length - 12, QLatin1Char('d'));
    // The prefix "/tmp/é" is 7 bytes and "/vv.s" adds 5, so length − 12 filler characters make the
    // whole path exactly `length` bytes. For example, 103 gives 91 'd's, and 7 + 91 + 5 = 103.
    ASSERT_EQ((dir + q("/vv.s")).toUtf8().size(), c.length);
    // Below the limit the path comes back exactly as "<dir>/vv.s"; at or above it, only the
    // fallback directory's socket is returned.
    const auto path = VornApi::socketPathIn(dir);
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, c.moved ? fallback_socket : dir + q("/vv.s"));
    // The warning appears exactly when the path moved, and it quotes the byte count and the
    // fallback socket path.
    EXPECT_EQ(log.has(QStringLiteral("UDS path too long (%1 bytes), falling back to %2").arg(c.length).arg(fallback_socket)),
              c.moved);
  }
}

TEST(VornApiCreation, FailsWhenTheServicesEntryIsNotInTheProcess) {
  UiWorld ui;
  // create looks for the service's start entry point inside the running process and fails with
  // that text when it is absent.
  auto made = VornApi::create(ui.api());  // this test program hosts no service
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), q("vorn_api_start not found in this process"));
}

TEST(VornApiLanguage, ScriptsOnlyForHanAndStatisticsCutAtTheUnderscore) {
  struct Case {
    const char* locale;
    const char* start;
  };
  // Only Chinese locales get a script subtag: zh_CN maps to zh-Hans, while zh_TW and zh_HK both
  // map to zh-Hant. Other locales keep just the language part.
  for (const Case c : {Case{"zh_CN", "zh-Hans"}, Case{"zh_TW", "zh-Hant"}, Case{"zh_HK", "zh-Hant"}, Case{"en_US", "en"},
                       Case{"de_DE", "de"}}) {
    EXPECT_EQ(startLanguage(QLocale(q(c.locale))), q(c.start)) << c.locale;
  }
  // The statistics language is whatever comes before the underscore, and a value with no
  // underscore passes through whole.
  EXPECT_EQ(statisticsLanguage(q("zh_CN")), q("zh"));
  EXPECT_EQ(statisticsLanguage(q("en")), q("en"));
}

TEST(VornApiStart, StartsTheServiceOnItsSocketAndSendsTheHandshakeAgainAfterEachReconnect) {
  FacadeWorld w;
  ASSERT_TRUE(w.start(q("ABCDEFGH-1234")));
  // startedOn records each socket path the service was started on. Here there is one entry, under
  // the runtime directory.
  EXPECT_EQ(w.startedOn, QStringList{w.runtimeDir() + q("/vv.s")});
  // Only the first eight characters of the secure id are logged, followed by "...".
  EXPECT_TRUE(w.ui.log().has(q("[VornAPI] start: secureId=ABCDEFGH..., os=Linux TestOS 1.0")));
  EXPECT_TRUE(w.ui.log().has(q("[VornAPI] LOCAL_START succeeded")));

  // Request ids are decimal strings counted from "1", and the handshake is the first request.
  ASSERT_EQ(w.service->receivedOf(vorn::LOCAL_START).size(), 1u);
  const vorn::PbMessage first = w.service->receivedOf(vorn::LOCAL_START)[0];
  EXPECT_EQ(first.request_id(), "1");
  const vorn::LocalStartRequest& s = first.local_start_request();
  EXPECT_EQ(s.secure_id(), "ABCDEFGH-1234");
  EXPECT_EQ(s.os_type(), "Linux");
  EXPECT_EQ(s.os_version(), "TestOS 1.0");
  EXPECT_EQ(s.device_model(), "Model-1");
  EXPECT_EQ(s.app_version(), AppVersion::fromPlatform().canonical().toStdString());
  EXPECT_EQ(s.language(), "zh-Hans");
  EXPECT_EQ(s.server_host(), "api.vorn.test:8443");
  EXPECT_EQ(s.log_level(), "error");

  // The ids keep counting across a reconnect instead of restarting. This call takes 2, so the
  // repeated handshake must carry 3.
  w.api->chatMarkRead(1, 2);  // takes id 2
  w.service->dropConnection();
  // After the link drops, the facade reconnects and sends LOCAL_START again without being asked.
  ASSERT_TRUE(waitUntil([&] { return w.service->receivedOf(vorn::LOCAL_START).size() == 2; }));
  const vorn::PbMessage again = w.service->receivedOf(vorn::LOCAL_START)[1];
  EXPECT_EQ(again.request_id(), "3");
  // The repeated handshake carries a byte-identical request, so every field from the first start
  // is kept.
  EXPECT_EQ(again.local_start_request().SerializeAsString(), s.SerializeAsString());
  // Reconnecting reuses the running service and does not start it a second time.
  EXPECT_EQ(w.startedOn.size(), 1);
}

TEST(VornApiStart, ARejectedHandshakeIsLoggedAndTheStartGoesOn) {
  FacadeWorld w;
  // Each request gets a bare reply, and only the handshake's reply carries an error text.
  w.service->answer = [](const vorn::PbMessage& m) -> std::optional<vorn::PbMessage> {
    vorn::PbMessage reply = ScriptedService::bareReply(m);
    if (m.type() == vorn::LOCAL_START) reply.set_error("无效的地址格式: x");
    return reply;
  };
  ASSERT_TRUE(w.start());
  EXPECT_TRUE(w.ui.log().has(q("[VornAPI] LOCAL_START failed: 无效的地址格式: x")));
  // A handshake error is only logged: the connection stays up and start still succeeds.
  EXPECT_TRUE(w.api->isConnected());
}

TEST(VornApiStart, FailsWhenTheServiceNeverListens) {
  FacadeWorld w;
  // With nothing listening, every connect attempt fails, so the start callback is the only way to
  // observe the outcome.
  w.service->stopListening();
  w.make();
  std::optional<Result<void, QString>> done;
  w.api->start(q("ID"), [&done](Result<void, QString> r) { done = std::move(r); });
  ASSERT_TRUE(waitUntil([&] { return done.has_value(); }));
  ASSERT_FALSE(*done);
  // The start gives up after 20 attempts and reports that count in its error.
  EXPECT_EQ(done->error(), q("IPC connect failed after 20 attempts"));
  // The service is still started once before the connect attempts begin.
  EXPECT_EQ(w.startedOn.size(), 1);
  EXPECT_TRUE(w.service->received().empty());
}

TEST(VornApiPushes, FeedTheStateAndTheChatSignals) {
  FacadeWorld w;
  ASSERT_TRUE(w.start());
  QSignalSpy config_changed(w.api->state(), &ApiState::configChanged);
  // The C++ signal carries the protobuf event, while the QML signal below carries a QVariantMap
  // built from it.
  QSignalSpy chat_cpp(w.api.get(), &VornApi::chatPushReceived);
  QSignalSpy chat_qml(w.api.get(), &VornApi::chatPush);

  vorn::PbMessage config;
  config.set_type(vorn::CLIENT_CONFIG);
  config.mutable_client_config_response()->set_country_code("CN");
  vorn::PbMessage nodes;
  nodes.set_type(vorn::VPN_NODES);
  (*nodes.mutable_vpn_nodes_response()->mutable_nodes_by_country())["JP"].add_nodes()->set_code("JP1");
  vorn::PbMessage chat;
  chat.set_type(vorn::CHAT_PUSH);
  chat.mutable_chat_push_event()->set_event_type("new_message");
  chat.mutable_chat_push_event()->set_room_id(9007199254740993);  // beyond a double's integers
  w.service->sendFrame(config);
  w.service->sendFrame(nodes);
  w.service->sendFrame(chat);

  // The chat frame was sent last, so waiting for its signal also gives the earlier config and
  // nodes frames time to be handled.
  ASSERT_TRUE(waitUntil([&] { return chat_qml.size() == 1; }));
  EXPECT_EQ(config_changed.size(), 1);
  EXPECT_EQ(w.api->state()->configCountryCode(), q("CN"));
  EXPECT_EQ(w.api->state()->nodeCount(), 1);
  ASSERT_EQ(chat_cpp.size(), 1);
  EXPECT_EQ(chat_cpp[0][0].value<vorn::ChatPushEvent>().room_id(), 9007199254740993);
  const QVariantMap event = chat_qml[0][0].toMap();
  EXPECT_EQ(event.value(q("eventType")).toString(), q("new_message"));
  // In the QML map the id travels as a decimal string, which keeps all of 9007199254740993 exact.
  EXPECT_EQ(event.value(q("roomId")).toString(), q("9007199254740993"));
  // An event without a message gives null in the map, not an empty map.
  EXPECT_TRUE(event.value(q("message")).isNull());
  // The config and nodes pushes are also written to storage as caches.
  EXPECT_TRUE(w.ui.storage().hasData(q("configCache")));
  EXPECT_TRUE(w.ui.storage().hasData(q("nodesCache")));
}

TEST(VornApiRequests, FailWithTheRepliesErrorTextOrNoResponseAndReadOtherPayloadsAsEmpty) {
  FacadeWorld w;
  ASSERT_TRUE(w.start());
  w.service->answer = [](const vorn::PbMessage& m) -> std::optional<vorn::PbMessage> {
    vorn::PbMessage reply = ScriptedService::bareReply(m);
    // Each request type gets different treatment: the delete reply carries an error, the rooms
    // reply carries a different response's payload, and the pin request gets no reply at all.
    if (m.type() == vorn::CHAT_DELETE_MESSAGE) reply.set_error("消息不存在");
    if (m.type() == vorn::CHAT_ROOMS) reply.mutable_chat_pin_message_response()->set_success(true);
    if (m.type() == vorn::CHAT_PIN_MESSAGE) return std::nullopt;
    return reply;
  };
  auto deleted = awaitValue<Result<vorn::ChatDeleteMessageResponse, ApiError>>(
      [&](auto done) { w.api->chatDeleteMessage(5, nullptr, done); });
  ASSERT_TRUE(deleted && !*deleted);
  EXPECT_EQ(deleted->error().text, q("消息不存在"));
  // The origin tells a service-side error (reply) apart from a transport failure (link).
  EXPECT_EQ(deleted->error().origin, ApiError::Origin::reply);

  auto rooms = awaitValue<Result<vorn::ChatRoomsResponse, ApiError>>([&](auto done) { w.api->chatGetRooms(nullptr, done); });
  ASSERT_TRUE(rooms && *rooms);
  // A reply whose payload is for another type still counts as success and reads as an empty
  // response of the expected type.
  EXPECT_EQ((*rooms)->rooms_size(), 0);

  // No reply, then the link drops.
  std::optional<Result<vorn::ChatPinMessageResponse, ApiError>> pinned;
  w.api->chatPinMessage(5, true, nullptr, [&](auto r) { pinned = std::move(r); });
  ASSERT_TRUE(waitUntil([&] { return w.service->receivedOf(vorn::CHAT_PIN_MESSAGE).size() == 1; }));
  // The pin request is pending with no answer, so dropping the link fails it with "no response"
  // and origin link.
  w.service->dropConnection();
  ASSERT_TRUE(waitUntil([&] { return pinned.has_value(); }));
  EXPECT_EQ(pinned->error().text, q("no response"));
  EXPECT_EQ(pinned->error().origin, ApiError::Origin::link);

  // A context that is gone hears nothing.
  auto context = std::make_unique<QObject>();
  bool heard = false;
  // The link must be back up before the next request, or that request would fail for link reasons
  // rather than being silenced by its context.
  ASSERT_TRUE(waitUntil([&] { return w.api->isConnected(); }));
  w.api->chatGetRooms(context.get(), [&](auto) { heard = true; });
  // Destroying the context before the reply arrives means the callback must never run.
  context.reset();
  // The count is 2 because the earlier chatGetRooms call sent the first CHAT_ROOMS request.
  ASSERT_TRUE(waitUntil([&] { return w.service->receivedOf(vorn::CHAT_ROOMS).size() == 2; }));
  // This gives the reply time to arrive and be dropped before checking that nothing was heard.
  spin(50ms);
  EXPECT_FALSE(heard);
}

TEST(VornApiQml, CallsReturnPromisesOfMapsAndRejectWithTheFailuresText) {
  FacadeWorld w;
  ASSERT_TRUE(w.start());
  w.service->answer = [](const vorn::PbMessage& m) -> std::optional<vorn::PbMessage> {
    vorn::PbMessage reply = ScriptedService::bareReply(m);
    if (m.type() == vorn::CHAT_MESSAGES) {
      auto* page = reply.mutable_chat_messages_response();
      auto* item = page->add_messages();
      // The reply's message id is before_msg_id − 1, so the JS before id 9007199254740995 must
      // reach the service intact to come back as 9007199254740994.
      item->set_message_id(m.chat_messages_request().before_msg_id() - 1);
      item->set_content("你好");
      item->add_mentions("alice");
      page->set_has_more(true);
    }
    if (m.type() == vorn::CHAT_CREATE_PRIVATE) reply.set_error("未注册");
    return reply;
  };
  QJSEngine engine;
  // CppOwnership stops the JS engine from deleting the API object, which the FacadeWorld still
  // owns.
  QJSEngine::setObjectOwnership(w.api.get(), QJSEngine::CppOwnership);
  engine.globalObject().setProperty(q("api"), engine.newQObject(w.api.get()));
  // Ids go in as strings to keep precision beyond a double. A malformed id such as '12x' is
  // rejected in the promise without any request being sent.
  engine.evaluate(q("var out = {};"
                    "api.chatGetMessages('9007199254740993', '9007199254740995').then(function (r) { out.page = r; });"
                    "api.chatCreatePrivate().then(null, function (e) { out.error = e.message; });"
                    "api.chatDeleteMessage('12x').then(null, function (e) { out.invalid = e.message; });"));
  const auto out = [&](const char* name) { return engine.globalObject().property(q("out")).property(q(name)); };
  ASSERT_TRUE(waitUntil([&] { return !out("page").isUndefined() && !out("error").isUndefined() && !out("invalid").isUndefined(); }));
  EXPECT_EQ(out("error").toString(), q("未注册"));
  EXPECT_EQ(out("invalid").toString(), q("invalid id: 12x"));
  const QJSValue page = out("page");
  EXPECT_TRUE(page.property(q("hasMore")).toBool());
  const QJSValue item = page.property(q("messages")).property(0);
  EXPECT_EQ(item.property(q("messageId")).toString(), q("9007199254740994"));
  EXPECT_EQ(item.property(q("content")).toString(), q("你好"));
  EXPECT_EQ(item.property(q("mentions")).property(0).toString(), q("alice"));
  // A missing reply preview shows up as null rather than an empty object.
  EXPECT_TRUE(item.property(q("replyToPreview")).isNull());

  const auto requests = w.service->receivedOf(vorn::CHAT_MESSAGES);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].chat_messages_request().room_id(), 9007199254740993);
  // chatGetMessages was called with no limit, so the request carries 50.
  EXPECT_EQ(requests[0].chat_messages_request().limit(), 50);
  // The invalid id never reached the service.
  EXPECT_TRUE(w.service->receivedOf(vorn::CHAT_DELETE_MESSAGE).empty());
}

}  // namespace
}  // namespace vorn::ui::test
