// The IPC client against a scripted service, for what the real service never does: frames
// cut and joined at odd places, frames at and over the limit, undecodable bodies, odd
// pushes and replies, a service that stops answering pings or listening.
#include "vorn_vpn_kit/src/local_uds_client.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <memory>
#include <optional>

#include "support/facade_world.h"
#include "support/log_capture.h"
#include "support/scripted_service.h"
#include "support/text.h"
#include "support/wait.h"

namespace vorn::ui::test {
namespace {

using namespace std::chrono_literals;

// Builds a chat push for one room. The fixture's chat handler records it as chat:<room>, so tests
// can tell pushes apart and check their order.
vorn::PbMessage chatPush(qint64 room) {
  vorn::PbMessage m;
  m.set_type(vorn::CHAT_PUSH);
  m.mutable_chat_push_event()->set_event_type("new_message");
  m.mutable_chat_push_event()->set_room_id(room);
  return m;
}

// Each test gets a fresh scripted service listening on a socket in its own temporary folder.
class IpcClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    service = std::make_unique<ScriptedService>(path());
    ASSERT_TRUE(service->listen());
  }

  // A short name keeps the socket path within what a Unix socket address can hold. A test below
  // relies on a much longer path failing.
  QString path() const { return dir_.path() + QStringLiteral("/vv.s"); }

  // A client that has connected, with its pushes recorded.
  std::unique_ptr<LocalUDSClient> connected(IpcClientSettings settings = fastIpcSettings()) {
    auto client = std::make_unique<LocalUDSClient>(settings);
    client->setSocketPath(path());
    // The three handlers turn node lists, configurations and chat pushes into short text entries
    // in pushes, so tests compare plain strings.
    client->setPushHandlers({
        [this](const vorn::VpnNodesResponse& n) { pushes.append(QStringLiteral("nodes:%1").arg(n.nodes_by_country_size())); },
        [this](const vorn::ClientConfigResponse& c) { pushes.append(QStringLiteral("config:") + QString::fromStdString(c.country_code())); },
        [this](const vorn::ChatPushEvent& e) { pushes.append(QStringLiteral("chat:%1").arg(e.room_id())); },
    });
    std::optional<Result<void, QString>> done;
    client->connect([&done](Result<void, QString> r) { done = std::move(r); });
    EXPECT_TRUE(waitUntil([&] { return done.has_value(); }));
    // EXPECT rather than ASSERT, because gtest's fatal assertions need a void function. The client
    // is returned even after a failed connect.
    EXPECT_TRUE(done && *done);
    // The test also waits until the service side holds the connection, since tests send from there
    // next.
    EXPECT_TRUE(waitUntil([&] { return service->hasConnection(); }));
    return client;
  }

  // A request's outcome, waited for.
  static std::optional<LocalUDSClient::Outcome> request(LocalUDSClient& client, vorn::MessageType type) {
    vorn::PbMessage m;
    m.set_type(type);
    m.set_request_id(client.nextRequestId().toStdString());
    std::optional<LocalUDSClient::Outcome> outcome;
    client.send(m, [&outcome](LocalUDSClient::Outcome o) { outcome = std::move(o); });
    waitUntil([&] { return outcome.has_value(); });
    return outcome;
  }

  // Members are destroyed in reverse order, so the service goes before the temporary folder
  // holding its socket is removed.
  QTemporaryDir dir_;
  LogCapture log;
  std::unique_ptr<ScriptedService> service;
  QStringList pushes;
};

TEST_F(IpcClientTest, FramesJoinedInOneChunkOrSplitOverThreeAreEachDispatchedOnceInOrder) {
  auto client = connected();
  // Two whole frames in one write must be split apart by the client.
  service->sendRaw(ScriptedService::frame(chatPush(1)) + ScriptedService::frame(chatPush(2)));
  const QByteArray third = ScriptedService::frame(chatPush(3));
  // Cut inside the header and inside the body.
  service->sendRaw(third.left(2));
  // Spinning between pieces lets each arrive as a separate read, so the client must hold a partial
  // header and then a partial body.
  spin(20ms);
  service->sendRaw(third.mid(2, 5));
  spin(20ms);
  service->sendRaw(third.mid(7));
  ASSERT_TRUE(waitUntil([&] { return pushes.size() >= 3; }));
  // A further spin gives any duplicate dispatch time to show before the exact comparison.
  spin(20ms);
  EXPECT_EQ(pushes, QStringList({"chat:1", "chat:2", "chat:3"}));
}

TEST_F(IpcClientTest, AFrameOfExactlyTheLimitIsReadAndOneByteMoreDropsTheLink) {
  auto client = connected();
  // A push whose body is exactly 16,777,216 bytes.
  vorn::PbMessage big = chatPush(7);
  // Content of the full limit makes the message larger than the limit by the size of its other
  // fields. Shrinking the content by that excess brings the serialized size to exactly the limit,
  // and the assertion confirms it.
  std::string content(wire::kLocalFrameLimit, 'x');
  big.mutable_chat_push_event()->mutable_message()->set_content(content);
  const auto over = static_cast<std::size_t>(big.ByteSizeLong()) - wire::kLocalFrameLimit;
  content.resize(content.size() - over);
  big.mutable_chat_push_event()->mutable_message()->set_content(content);
  ASSERT_EQ(big.ByteSizeLong(), wire::kLocalFrameLimit);
  service->sendFrame(big);
  // A frame this size can take a while to move and parse, hence the 60 second wait. Still having
  // one connection afterwards shows a frame at the limit keeps the link.
  ASSERT_TRUE(waitUntil([&] { return pushes.contains("chat:7"); }, 60s));
  EXPECT_EQ(service->connections(), 1);

  // A header announcing one byte more: the body is never waited for.
  service->sendRaw(QByteArray::fromHex("01000001"));
  ASSERT_TRUE(waitUntil([&] { return service->connections() == 2 && client->isConnected(); }));
  EXPECT_TRUE(log.has(q("[uds-client] message too large: 16777217 bytes")));
  EXPECT_TRUE(log.has(q("[ipc-client] reconnected on attempt 1")));
}

TEST_F(IpcClientTest, AnUndecodableFrameIsDroppedAndTheLinkStays) {
  auto client = connected();
  service->sendRaw(QByteArray::fromHex("00000002ffff"));
  service->sendFrame(chatPush(5));
  ASSERT_TRUE(waitUntil([&] { return pushes.contains("chat:5"); }));
  // The push arriving while there is still one connection shows the undecodable frame before it
  // was skipped without dropping the link.
  EXPECT_EQ(service->connections(), 1);
  const QStringList warnings = log.messages(q("UDS"));
  EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(),
                          [](const QString& m) { return m.startsWith(q("[uds-client] protobuf decode failed: ")); }))
      << warnings.join('\n').toStdString();
}

TEST_F(IpcClientTest, OddPushesAreDroppedAndOnlyUnknownTypesAreLogged) {
  auto client = connected();
  struct Case {
    const char* what;
    vorn::PbMessage push;
    const char* line;  // the warning, or null for a silent drop
  };
  vorn::PbMessage ping_push;
  ping_push.set_type(vorn::LOCAL_PING);
  vorn::PbMessage numbered;
  numbered.set_type(static_cast<vorn::MessageType>(12345));
  vorn::PbMessage nodes_with_config;
  nodes_with_config.set_type(vorn::VPN_NODES);
  nodes_with_config.mutable_client_config_response()->set_country_code("CN");
  vorn::PbMessage config_without_payload;
  config_without_payload.set_type(vorn::CLIENT_CONFIG);
  vorn::PbMessage chat_with_nodes;
  chat_with_nodes.set_type(vorn::CHAT_PUSH);
  chat_with_nodes.mutable_vpn_nodes_response();
  // A local type or a number outside the enum, sent as a push, is logged as unknown. A push type
  // whose payload is missing or of another kind is dropped without a line.
  const Case cases[] = {
      {"a local type", ping_push, "[uds-client] unknown push type: LOCAL_PING"},
      {"a number outside the enum", numbered, "[uds-client] unknown push type: UNKNOWN"},
      {"node list type, configuration payload", nodes_with_config, nullptr},
      {"configuration type, no payload", config_without_payload, nullptr},
      {"chat type, node list payload", chat_with_nodes, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = log.lines().size();
    service->sendFrame(c.push);
    // Frames are handled in order, so once the marker push is seen, the odd push before it has
    // been dealt with.
    service->sendFrame(chatPush(99));  // marks the end of this case
    ASSERT_TRUE(waitUntil([&] { return pushes.contains("chat:99"); }));
    pushes.clear();
    QStringList lines = log.messagesSince(before);
    // The marker's own log line is removed so that only lines caused by the odd push remain.
    lines.removeAll(q("[uds-client] push: CHAT_PUSH (event_type=new_message, room=99)"));
    EXPECT_EQ(lines, c.line ? QStringList{q(c.line)} : QStringList{});
  }
}

TEST_F(IpcClientTest, AReplyWithoutAPendingRequestIsDroppedWithItsWarning) {
  auto client = connected();
  vorn::PbMessage stray;
  stray.set_type(vorn::CHAT_ROOMS);
  stray.set_request_id("99");
  service->sendFrame(stray);
  ASSERT_TRUE(waitUntil([&] { return log.has(q("[uds-client] no pending request for req_id=99")); }));
  const auto outcome = request(*client, vorn::CHAT_ROOMS);
  ASSERT_TRUE(outcome && *outcome);
  // The stray reply does not disturb numbering: the first real request still gets id 1 and is
  // answered.
  EXPECT_EQ((*outcome)->request_id(), "1");
}

TEST_F(IpcClientTest, AnUnansweredPingForcesADisconnectAndAnsweredOnesAreNeverLogged) {
  IpcClientSettings s = fastIpcSettings();
  s.ping_interval = 150ms;
  // The answer and its deadline share this thread's event loop: a deadline this long is not
  // crossed by an answered ping however busy the machine, and an unanswered one still ends
  // the link within the wait below.
  s.ping_answer = 3s;
  auto client = connected(s);
  ASSERT_TRUE(waitUntil([&] { return service->receivedOf(vorn::LOCAL_PING).size() >= 3; }, 60s))
      << "waiting for three pings";
  EXPECT_EQ(service->connections(), 1);
  // While the link stays at one connection, answered pings leave no log line naming LOCAL_PING.
  for (const QString& line : log.messages(q("UDS"))) EXPECT_FALSE(line.contains(q("LOCAL_PING"))) << line.toStdString();

  service->answerPings = false;
  // Once pings go unanswered, the keepalive deadline ends the link and the client reconnects,
  // which the service sees as a new connection.
  ASSERT_TRUE(waitUntil([&] { return service->connections() >= 2; }, 60s))
      << "waiting for the reconnect after an unanswered ping";
  EXPECT_TRUE(log.has(q("[uds-client] keepalive timeout, forcing disconnect")));
  EXPECT_TRUE(log.has(q("[uds-client] socket closed")));
}

TEST_F(IpcClientTest, TheLadderLogsEveryTenthFailureAndRestartsTheServiceAfterSixty) {
  auto client = connected();
  int restarts = 0;
  // The restart callback counts its calls and makes the service listen again, so the first attempt
  // after the restart succeeds.
  client->setOnRestartServer([&] {
    ++restarts;
    service->listen();
  });
  const std::size_t before = log.lines().size();
  service->stopListening();
  // With listening stopped, every reconnect attempt fails until the restart callback runs.
  service->dropConnection();
  ASSERT_TRUE(waitUntil([&] { return service->connections() == 2 && client->isConnected(); }, 60s));
  EXPECT_EQ(restarts, 1);

  QStringList ladder;
  for (const QString& line : log.messagesSince(before)) {
    // Only attempt and fallback lines are kept, cut before any failure text, so the expected list
    // does not depend on the system's error message.
    if (line.contains(q("attempt")) || line.contains(q("fallback"))) ladder.append(line.section(q(" failed:"), 0, 0));
  }
  // The expected ladder has lines at attempts 10 through 50, one fallback line after 60 failures,
  // then success on the first attempt after the restart.
  EXPECT_EQ(ladder, QStringList({
                        "[ipc-client] reconnect attempt 10",
                        "[ipc-client] reconnect attempt 10",
                        "[ipc-client] reconnect attempt 20",
                        "[ipc-client] reconnect attempt 30",
                        "[ipc-client] reconnect attempt 40",
                        "[ipc-client] reconnect attempt 50",
                        "[uds-client] reconnect failed after 60 attempts, restarting server as fallback",
                        "[ipc-client] post-restart reconnected on attempt 1",
                    }));
}

TEST_F(IpcClientTest, AfterTheLastStageTheClientGivesUpAndRequestsFailAtOnce) {
  auto client = connected();
  service->stopListening();
  service->dropConnection();
  ASSERT_TRUE(waitUntil([&] { return log.has(q("[uds-client] gave up reconnecting")); }, 60s));
  // With no restart callback the service never listens again, so the client stops after the
  // fallback. The fallback line appears exactly once, so the ladder is not run a second time.
  EXPECT_FALSE(client->isReconnecting());
  EXPECT_EQ(log.count(q("[uds-client] reconnect failed after 60 attempts, restarting server as fallback")), 1);
  // Once the ladder is over, a request fails at once instead of waiting for a link.
  const auto outcome = request(*client, vorn::CHAT_ROOMS);
  ASSERT_TRUE(outcome && !*outcome);
  EXPECT_EQ(outcome->error(), q("no response"));
  EXPECT_TRUE(log.has(q("[uds-client] send failed: not connected")));
}

TEST_F(IpcClientTest, DisposingDuringALadderWaitEndsItWithoutRestartingTheService) {
  IpcClientSettings s = fastIpcSettings();
  // Changed reconnect settings keep the ladder waiting long enough for dispose to land inside a
  // wait.
  s.reconnect = {10, 300ms};
  auto client = connected(s);
  bool restarted = false;
  client->setOnRestartServer([&] { restarted = true; });
  service->stopListening();
  service->dropConnection();
  ASSERT_TRUE(waitUntil([&] { return client->isReconnecting(); }));
  client->dispose();
  ASSERT_TRUE(waitUntil([&] { return !client->isReconnecting(); }));
  // Spinning after the ladder stops gives any leftover timer time to fire. None may restart the
  // service or log the fallback or giving up.
  spin(100ms);
  EXPECT_FALSE(restarted);
  EXPECT_FALSE(log.has(q("[uds-client] reconnect failed after 60 attempts, restarting server as fallback")));
  EXPECT_FALSE(log.has(q("[uds-client] gave up reconnecting")));
}

TEST_F(IpcClientTest, RequestIdsGoOnAcrossAReconnectAndRequestsInFlightYieldNoResponse) {
  IpcClientSettings s = fastIpcSettings();
  s.reconnect = {10, 150ms};
  auto client = connected(s);
  auto first = request(*client, vorn::CHAT_ROOMS);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->request_id(), "1");

  // A request the service never answers, then the link drops.
  service->answer = [](const vorn::PbMessage&) { return std::nullopt; };
  vorn::PbMessage waiting;
  waiting.set_type(vorn::CHAT_ROOMS);
  waiting.set_request_id(client->nextRequestId().toStdString());
  std::optional<LocalUDSClient::Outcome> lost;
  client->send(waiting, [&lost](LocalUDSClient::Outcome o) { lost = std::move(o); });
  // Waiting until the service has received both requests makes sure the drop catches the second
  // one after it was sent.
  ASSERT_TRUE(waitUntil([&] { return service->receivedOf(vorn::CHAT_ROOMS).size() == 2; }));
  service->dropConnection();
  ASSERT_TRUE(waitUntil([&] { return lost.has_value(); }));
  EXPECT_EQ(lost->error(), q("no response"));

  // While the ladder waits: refused at once.
  auto refused = request(*client, vorn::CHAT_ROOMS);
  ASSERT_TRUE(refused && !*refused);
  EXPECT_TRUE(log.has(q("[uds-client] send failed: not connected")));

  // Clearing the answer function returns the service to replying, so the rebuilt link can answer.
  service->answer = nullptr;
  ASSERT_TRUE(waitUntil([&] { return client->isConnected(); }));
  auto after = request(*client, vorn::CHAT_ROOMS);
  ASSERT_TRUE(after && *after);
  // Ids run 1, 2, 3, then 4 across the reconnect: the counter is not reset, and a refused send
  // still uses up its id.
  EXPECT_EQ((*after)->request_id(), "4");
}

TEST_F(IpcClientTest, AFailingReconnectCallbackIsLoggedAndTheLinkStays) {
  auto client = connected();
  // The callback reports failure at once with boom. The client logs it and keeps the link it just
  // rebuilt.
  client->setOnReconnected([](LocalUDSClient::Done done) { done(err(QStringLiteral("boom"))); });
  service->dropConnection();
  ASSERT_TRUE(waitUntil([&] { return log.has(q("[ipc-client] onReconnected callback failed: boom")); }));
  EXPECT_TRUE(client->isConnected());
  auto outcome = request(*client, vorn::CHAT_ROOMS);
  EXPECT_TRUE(outcome && *outcome);
}

// The reconnect callback re-sends the handshake; a link that drops while that is awaited
// must be rebuilt like any other.
TEST_F(IpcClientTest, ALinkLostWhileTheReconnectCallbackWaitsIsRebuiltAgain) {
  auto client = connected();
  int handshakes = 0;
  // The callback sends a LOCAL_START with a fresh id and calls done whatever the outcome. It
  // counts only successful replies.
  client->setOnReconnected([&](LocalUDSClient::Done done) {
    vorn::PbMessage start;
    start.set_type(vorn::LOCAL_START);
    start.set_request_id(client->nextRequestId().toStdString());
    client->send(start, [done, &handshakes](LocalUDSClient::Outcome o) {
      if (o) ++handshakes;
      done({});
    });
  });
  // The first re-sent handshake is met by a dropped link.
  bool dropped_once = false;
  // The first LOCAL_START drops the link and gets no reply; every later message gets a bare reply.
  service->answer = [&](const vorn::PbMessage& m) -> std::optional<vorn::PbMessage> {
    if (m.type() == vorn::LOCAL_START && !dropped_once) {
      dropped_once = true;
      service->dropConnection();
      return std::nullopt;
    }
    return ScriptedService::bareReply(m);
  };
  service->dropConnection();
  ASSERT_TRUE(waitUntil([&] { return handshakes == 1; }));
  // There are three connections: the original, the one rebuilt after the first drop whose
  // handshake was cut off, and the one after that, where the handshake succeeds.
  EXPECT_EQ(service->connections(), 3);
  EXPECT_TRUE(client->isConnected());
}

TEST_F(IpcClientTest, TheFirstConnectionFailsAfterTwentyAttempts) {
  service->stopListening();
  LocalUDSClient client(fastIpcSettings());
  client.setSocketPath(path());
  std::optional<Result<void, QString>> done;
  client.connect([&done](Result<void, QString> r) { done = std::move(r); });
  ASSERT_TRUE(waitUntil([&] { return done.has_value(); }));
  ASSERT_FALSE(*done);
  // The fast settings allow 20 connect attempts, and each failed attempt logs a warning starting
  // with connect attempt.
  EXPECT_EQ(done->error(), q("IPC connect failed after 20 attempts"));
  int warnings = 0;
  for (const QString& line : log.messages(q("IPC"))) warnings += line.startsWith(q("[ipc-client] connect attempt ")) ? 1 : 0;
  EXPECT_EQ(warnings, 20);
}

TEST_F(IpcClientTest, APathThatNoSocketAddressHoldsFailsEachAttemptLikeARefusal) {
  IpcClientSettings s = fastIpcSettings();
  s.connect = {3, 5ms};
  // A path of over 200 characters does not fit a Unix socket address, and an empty path names
  // none. Both must fail attempt by attempt, like a refused connection.
  for (const QString& path : {QString(200, QLatin1Char('x')).prepend(q("/tmp/")), QString()}) {
    SCOPED_TRACE(path.toStdString());
    LocalUDSClient client(s);
    client.setSocketPath(path);
    std::optional<Result<void, QString>> done;
    client.connect([&done](Result<void, QString> r) { done = std::move(r); });
    ASSERT_TRUE(waitUntil([&] { return done.has_value(); }));
    ASSERT_FALSE(*done);
    EXPECT_EQ(done->error(), q("IPC connect failed after 3 attempts"));
  }
  // Six IPC lines in all, three per path, means each attempt logs one warning and a bad path adds
  // nothing more.
  EXPECT_EQ(log.messages(q("IPC")).size(), 6) << log.messages(q("IPC")).join('\n').toStdString();
}

TEST_F(IpcClientTest, AMessageOverTheServicesLimitFailsAloneAndTheLinkStays) {
  auto client = connected();
  vorn::PbMessage upload;
  upload.set_type(vorn::CHAT_MEDIA_UPLOAD);
  upload.set_request_id(client->nextRequestId().toStdString());
  // File data of the full limit alone puts the serialized message over the limit.
  upload.mutable_chat_media_upload_request()->set_file_data(std::string(wire::kLocalFrameLimit, 'u'));
  const auto size = upload.ByteSizeLong();
  std::optional<LocalUDSClient::Outcome> outcome;
  client->send(upload, [&outcome](LocalUDSClient::Outcome o) { outcome = std::move(o); });
  ASSERT_TRUE(waitUntil([&] { return outcome.has_value(); }));
  ASSERT_FALSE(*outcome);
  // The request fails on its own, and the error names the serialized size.
  EXPECT_EQ(outcome->error(), QStringLiteral("message too large: %1 bytes").arg(size));

  // Fire-and-forget has no callback, so its failure shows only in two log lines.
  client->sendFireAndForget(upload);
  EXPECT_TRUE(log.has(QStringLiteral("[uds-client] write failed: message too large: %1 bytes").arg(size)));
  EXPECT_TRUE(log.has(q("[uds-client] fire-and-forget write failed: type=CHAT_MEDIA_UPLOAD")));
  auto next = request(*client, vorn::CHAT_ROOMS);
  EXPECT_TRUE(next && *next);
  // One connection and no upload received show the oversized messages never reached the service
  // and the link stayed up.
  EXPECT_EQ(service->connections(), 1);
  EXPECT_TRUE(service->receivedOf(vorn::CHAT_MEDIA_UPLOAD).empty());
}

}  // namespace
}  // namespace vorn::ui::test
