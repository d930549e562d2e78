// The whole service in this process, driven as a UI drives it over the local socket.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "support/service_world.h"
#include "vorn/oslog/oslog.h"
#include "vorn/peers/node_server.h"
#include "vorn/testing/bounded_wait.h"
#include "vorn/wire/codec.h"

namespace vorn::api {
namespace {

using namespace test;

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  char buf[4];
  for (std::uint8_t b : bytes) {
    std::snprintf(buf, sizeof buf, "%02X ", b);
    out += buf;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

PbMessage typed(int type, const std::string& id) {
  PbMessage m;
  m.set_type(static_cast<MessageType>(type));
  m.set_request_id(id);
  return m;
}

// The next frame that is not a push.
Result<PbMessage, std::string> next_reply(IpcClient& ui, std::chrono::milliseconds limit = 30s) {
  for (;;) {
    auto m = ui.receive(limit);
    if (!m || !m->request_id().empty()) return m;
  }
}

TEST(Ipc, LocalTypesAreAnsweredOnlyWhereTheyShouldBeAndNeverForwarded) {
  LogRecorder log;
  ServiceWorld w;
  w.start();
  auto ui = IpcClient::connect(w.socket_path());
  ASSERT_TRUE(ui);
  PbMessage start = typed(LOCAL_START, "1");
  *start.mutable_local_start_request() = w.start_request();
  ASSERT_TRUE(ui->send(start));
  auto reply = ui->receive_body(30s);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(hex(*reply), "08 64 12 01 31");

  ASSERT_TRUE(ui->send(typed(LOCAL_PING, "7")));
  auto pong = next_reply(*ui);
  ASSERT_TRUE(pong) << pong.error();
  EXPECT_EQ(hex(*wire::encode(*pong)), "08 6A 12 01 37");

  PbMessage status = typed(LOCAL_VPN_STATUS, "10");
  status.mutable_local_vpn_status_request();
  ASSERT_TRUE(ui->send(status));
  for (int type : {LOCAL_ON_FOREGROUND, LOCAL_SET_PAUSED, LOCAL_SPEED_TEST, LOCAL_NETWORK_CHANGE, LOCAL_START}) {
    ASSERT_TRUE(ui->send(typed(type, "x" + std::to_string(type))));
  }
  ASSERT_TRUE(ui->send(typed(LOCAL_PING, "16")));
  auto after = next_reply(*ui);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->request_id(), "16") << "no other local type is answered";
  for (int type = LOCAL_START; type <= LOCAL_PING; ++type) EXPECT_TRUE(w.requests_of(type).empty()) << type;
}

TEST(Ipc, StatisticsAreCompletedByTheServiceAndNetworkChangeForgetsLatencies) {
  LogRecorder log;
  // The probe's handshake must end inside the first phase for its result to be in the list
  // that follows the request: roomy limits, which a probe that succeeds never waits out.
  ServiceWorld w([](ServiceSettings& s) {
    s.core.probe.handshake_limit = 10s;
    s.core.probe.first_phase = 10s;
    s.core.probe.second_phase = 20s;
  });
  peers::NodeOptions node_options;
  node_options.quic.cert_file = certs().good.cert_file;
  node_options.quic.key_file = certs().good.key_file;
  node_options.quic.address = "127.0.0.2";
  peers::NodeServer node(node_options);
  ASSERT_TRUE(node.start());
  w.start();
  IpcClient ui = w.ui();

  PbMessage stats = typed(USER_STATISTICS, "55");
  stats.mutable_user_statistics_request()->set_device_id("DEV-1");
  stats.mutable_user_statistics_request()->set_is_vpn_connected(true);
  ASSERT_TRUE(ui.send(stats));
  ASSERT_TRUE(wait_until([&] { return w.requests_of(USER_STATISTICS).size() == 1; }));
  auto first = w.requests_of(USER_STATISTICS)[0].message;
  EXPECT_FALSE(first.user_statistics_request().is_vpn_connected()) << "no status yet";
  EXPECT_NE(first.request_id(), "55");
  EXPECT_FALSE(first.request_id().empty());
  EXPECT_EQ(first.request_id().find_first_not_of("0123456789"), std::string::npos) << "the service's own counter";

  // A node list from the server, probed on the UI's request.
  PbMessage list = typed(VPN_NODES, "");
  VpnNode n;
  n.set_ip("127.0.0.2");
  n.set_name("Local");
  n.mutable_hysteria()->set_port(node.port());
  *(*list.mutable_vpn_nodes_response()->mutable_nodes_by_country())["LO"].add_nodes() = n;
  ASSERT_TRUE(wait_until([&] { return !w.api->connections().empty(); }));
  ASSERT_TRUE(w.api->push(list));
  auto next_list = [&]() -> std::string {  // the result text of the next list holding the node
    for (;;) {
      auto push = ui.next_push(30s);
      if (!push) return "no push: " + push.error();
      const auto& nodes = push->vpn_nodes_response().nodes_by_country();
      if (nodes.count("LO")) return nodes.at("LO").nodes(0).speed_test_result();
    }
  };
  EXPECT_EQ(next_list(), "") << "the server's list, passed on before any probe";
  ASSERT_TRUE(ui.send(typed(LOCAL_SPEED_TEST, ui.next_id())));
  EXPECT_EQ(next_list().rfind("success,10,", 0), 0u);

  PbMessage status = typed(LOCAL_VPN_STATUS, ui.next_id());
  status.mutable_local_vpn_status_request()->set_is_connected(true);
  status.mutable_local_vpn_status_request()->set_node_ip("127.0.0.2");
  status.mutable_local_vpn_status_request()->set_node_country("LO");
  status.mutable_local_vpn_status_request()->set_node_name("Local");
  ASSERT_TRUE(ui.send(status));
  ASSERT_TRUE(ui.request(typed(LOCAL_PING, ""), 30s));  // the status is stored by now
  ASSERT_TRUE(ui.send(stats));
  ASSERT_TRUE(wait_until([&] { return w.requests_of(USER_STATISTICS).size() == 2; }));
  auto second = w.requests_of(USER_STATISTICS)[1].message.user_statistics_request();
  EXPECT_TRUE(second.is_vpn_connected());
  EXPECT_EQ(second.connected_node_name(), "Local");
  ASSERT_EQ(second.node_speeds_size(), 1);
  EXPECT_EQ(second.node_speeds(0).node_ip(), "127.0.0.2");
  EXPECT_EQ(second.node_speeds(0).country_code(), "LO");
  EXPECT_GE(second.node_speeds(0).ping_ms(), 0);

  const size_t handshakes = w.api->handshakes();
  ASSERT_TRUE(ui.send(typed(LOCAL_NETWORK_CHANGE, ui.next_id())));
  EXPECT_TRUE(wait_until([&] { return w.api->handshakes() == handshakes + 1; })) << "reconnected at once";
  EXPECT_TRUE(log.contains("[vorn-api] 网络变化，强制重连 (had_connection=true)"));
  ASSERT_TRUE(ui.send(stats));
  ASSERT_TRUE(wait_until([&] { return w.requests_of(USER_STATISTICS).size() == 3; }));
  EXPECT_EQ(w.requests_of(USER_STATISTICS)[2].message.user_statistics_request().node_speeds_size(), 0);
}

TEST(Ipc, ForegroundDuringABackoffReconnectsAtOnce) {
  LogRecorder log;
  // A backoff far longer than any wait below: the lookup that follows the signal can only
  // be the one it started, however slow the machine.
  ServiceWorld w([](ServiceSettings& s) {
    s.link.backoff_unit = 15s;
    s.link.backoff_cap = 600s;
  });
  w.dns->remove_record(kApiHost);
  w.start();
  IpcClient ui = w.ui();
  ASSERT_TRUE(wait_until([&] { return log.contains("🔄 第 1 次重连，60s 后尝试..."); }, 60s))
      << "waiting for the first failure's backoff";
  const size_t queries = w.dns->queries().size();
  ASSERT_TRUE(ui.send(typed(LOCAL_ON_FOREGROUND, ui.next_id())));
  EXPECT_TRUE(wait_until([&] { return w.dns->queries().size() > queries; }, 60s))
      << "waiting for a lookup before the backoff's end";
  EXPECT_TRUE(log.contains("📱 退避期间收到前台信号，立即重连"));
}

TEST(Ipc, ChatRequestsRoundTripAndFailuresKeepTypeAndId) {
  LogRecorder log;
  ServiceWorld w;
  w.start();
  IpcClient ui = w.ui();
  for (int type : {20, 21, 22, 23, 24, 25, 26, 27, 28, 31, 32, 33}) {
    auto reply = ui.request(typed(type, ""), 30s);
    ASSERT_TRUE(reply) << type << ": " << reply.error();
    EXPECT_EQ(static_cast<int>(reply->type()), type);
    EXPECT_TRUE(reply->error().empty());
  }
  PbMessage receipt = typed(CHAT_READ_RECEIPT, ui.next_id());
  receipt.mutable_chat_read_receipt_request()->set_room_id(4);
  ASSERT_TRUE(ui.send(receipt));
  EXPECT_TRUE(wait_until([&] { return w.requests_of(CHAT_READ_RECEIPT).size() == 1; }));

  w.api->script(CHAT_ROOMS, peers::Answer::error("房间不可用"));
  auto refused = ui.request(typed(CHAT_ROOMS, "r-1"), 30s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->error(), "房间不可用");
  EXPECT_EQ(refused->type(), CHAT_ROOMS);

  auto unknown = ui.request(typed(999, "odd-1"), 30s);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(static_cast<int>(unknown->type()), 999);
  w.api->script(999, peers::Answer::of(peers::Answer::Kind::kReset));
  auto failed = ui.request(typed(999, "odd-2"), 30s);
  ASSERT_TRUE(failed);
  EXPECT_EQ(static_cast<int>(failed->type()), 999);
  EXPECT_EQ(failed->request_id(), "odd-2");
  EXPECT_EQ(failed->error(), "QUIC错误: [odd-2] 接收响应失败");
  EXPECT_FALSE(failed->has_chat_rooms_response());
  EXPECT_TRUE(log.contains("[local-ipc] server request failed: type=UNKNOWN, req_id=odd-2, err=QUIC错误: "));
}

TEST(Ipc, MediaUpToTheLimitsOfBothLinks) {
  // This UI sends nothing while it waits for the large answers, which can take longer than
  // the real keepalive on a busy machine.
  ServiceWorld w([](ServiceSettings& s) {
    s.link.request_timeout = 60s;
    s.ipc.keepalive = 600s;
  });
  w.start();
  IpcClient ui = w.ui();
  PbMessage upload = typed(CHAT_MEDIA_UPLOAD, ui.next_id());
  upload.mutable_chat_media_upload_request()->set_file_name("big.bin");
  upload.mutable_chat_media_upload_request()->set_file_data(std::string(16 * 1024 * 1024 - 64, 'u'));
  auto stored = ui.request(upload, 60s);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_TRUE(stored->error().empty());
  ASSERT_EQ(w.requests_of(CHAT_MEDIA_UPLOAD).size(), 1u);
  EXPECT_EQ(w.requests_of(CHAT_MEDIA_UPLOAD)[0].message.chat_media_upload_request().file_data().size(),
            16u * 1024 * 1024 - 64);

  auto at_limit = peers::Answer::reply();
  at_limit.pad_to = 10'485'760;
  w.api->script(CHAT_MEDIA_DOWNLOAD, at_limit);
  auto download = ui.request(typed(CHAT_MEDIA_DOWNLOAD, "d-1"), 60s);
  ASSERT_TRUE(download) << download.error();
  EXPECT_TRUE(download->error().empty());

  w.api->script(CHAT_MEDIA_DOWNLOAD, peers::Answer::of(peers::Answer::Kind::kOversized));
  auto over = ui.request(typed(CHAT_MEDIA_DOWNLOAD, "d-2"), 60s);
  ASSERT_TRUE(over);
  EXPECT_EQ(over->error().rfind("QUIC错误: ", 0), 0u) << over->error();
}

TEST(Ipc, ServerPushesOfEveryKindReachEveryUi) {
  ServiceWorld w;
  w.start();
  IpcClient a = w.ui();
  IpcClient b = w.ui();
  ASSERT_TRUE(wait_until([&] { return !w.api->connections().empty(); }));
  PbMessage config = typed(CLIENT_CONFIG, "");
  config.mutable_client_config_response()->set_country("pushed");
  PbMessage nodes = typed(VPN_NODES, "");
  (*nodes.mutable_vpn_nodes_response()->mutable_nodes_by_country())["pushed"];
  PbMessage chat = typed(CHAT_PUSH, "");
  chat.mutable_chat_push_event()->set_event_type("new_message");
  for (const PbMessage& m : {config, nodes, chat}) ASSERT_TRUE(w.api->push(m));
  for (IpcClient* ui : {&a, &b}) {
    int seen = 0;
    while (seen != 7) {
      auto push = ui->next_push(30s);
      ASSERT_TRUE(push) << push.error();
      if (push->client_config_response().country() == "pushed") seen |= 1;
      if (push->vpn_nodes_response().nodes_by_country().count("pushed")) seen |= 2;
      if (push->chat_push_event().event_type() == "new_message") seen |= 4;
      EXPECT_TRUE(push->request_id().empty());
    }
  }
}

std::vector<std::uint8_t> header(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
          static_cast<std::uint8_t>(n)};
}

std::vector<std::uint8_t> frame_of(const std::string& body) {
  std::vector<std::uint8_t> out = header(static_cast<std::uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// A LOCAL_PING with this request id, padded with an unknown field to exactly `size` bytes.
std::string padded_ping(const std::string& id, std::size_t size) {
  std::string body = typed(LOCAL_PING, id).SerializeAsString();
  const std::size_t filler = size - body.size() - 2 - 4;  // key (99 << 3 | 2) and a 4-byte length
  body += std::string("\x9a\x06", 2);
  body += static_cast<char>(0x80 | (filler & 0x7f));
  body += static_cast<char>(0x80 | ((filler >> 7) & 0x7f));
  body += static_cast<char>(0x80 | ((filler >> 14) & 0x7f));
  body += static_cast<char>((filler >> 21) & 0x7f);
  body += std::string(filler, '\0');
  return body;
}

std::string start_frame_body(const ServiceWorld& w) {
  PbMessage s = typed(LOCAL_START, "1");
  *s.mutable_local_start_request() = w.start_request();
  return s.SerializeAsString();
}

// How long a test waits for the service's answer or for it to close: far beyond the short
// limits some tests set, which decide when the service acts.
constexpr auto kAnswerLimit = 30s;

TEST(Ipc, BadFramesEndOnlyTheirOwnConnection) {
  LogRecorder log;
  // Long enough that a 16 MiB frame and a handshake right after the connect arrive in time
  // on a loaded machine; the silent cases wait them out.
  ServiceWorld w([](ServiceSettings& s) {
    s.ipc.first_frame = 3s;
    s.ipc.keepalive = 6s;
  });
  w.start();

  const std::string good_start = start_frame_body(w);
  std::string bad_utf8 = typed(LOCAL_PING, "").SerializeAsString();
  bad_utf8 += std::string("\x12\x02\xff\xfe", 4);  // request_id: two bytes that are no UTF-8

  struct Case {
    const char* what;
    bool handshake;                  // send a good LOCAL_START first
    std::vector<std::uint8_t> bytes;
    bool half_close;                 // end our sending direction afterwards
    std::string expect;              // "closed", "reply:<id>", "error:<text>"
  };
  const Case cases[] = {
      {"first frame not LOCAL_START", false, frame_of(typed(LOCAL_PING, "p").SerializeAsString()), false, "closed"},
      {"LOCAL_START without payload", false, frame_of(typed(LOCAL_START, "s").SerializeAsString()), false,
       "error:missing LocalStartRequest payload"},
      {"first header over the limit", false, header(16'777'217), false, "closed"},
      {"header over the limit", true, header(16'777'217), false, "closed"},
      {"truncated frame", true, [&] { auto b = header(10); b.push_back(1); return b; }(), true, "closed"},
      {"undecodable body", true, frame_of("\xff\xff\xff"), false, "closed"},
      {"invalid UTF-8", true, frame_of(bad_utf8), false, "closed"},
      {"silence before the handshake", false, {}, false, "closed"},
      {"silence after the handshake", true, {}, false, "closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto ui = IpcClient::connect(w.socket_path());
    ASSERT_TRUE(ui);
    if (c.handshake) {
      ASSERT_TRUE(ui->send_raw(frame_of(good_start)));
      auto r = next_reply(*ui, kAnswerLimit);
      ASSERT_TRUE(r && r->error().empty()) << (r ? r->error() : r.error());
    }
    if (!c.bytes.empty()) {
      ASSERT_TRUE(ui->send_raw(c.bytes));
    }
    if (c.half_close) ui->close_sending();
    std::string got;
    for (;;) {
      auto m = ui->receive(kAnswerLimit);
      if (!m) {
        got = m.error();
        break;
      }
      if (m->request_id().empty()) continue;  // pushes of the configuration fetch
      got = m->error().empty() ? "reply:" + m->request_id() : "error:" + m->error();
      if (c.expect.rfind("error:", 0) == 0) {
        EXPECT_EQ(ui->receive(kAnswerLimit).error(), "closed") << "closed after the error reply";
      }
      break;
    }
    EXPECT_EQ(got, c.expect);
  }
  EXPECT_TRUE(log.contains("[local-ipc] expected LOCAL_START, got LOCAL_PING - disconnecting"));
  EXPECT_TRUE(log.contains("[local-ipc] API start failed: missing LocalStartRequest payload"));
  EXPECT_TRUE(log.contains("[local-ipc] failed to read init message: [local-ipc] message too large: 16777217 bytes"));
  EXPECT_TRUE(log.contains("[local-ipc] failed to read init message: no LOCAL_START within 3s"));
  EXPECT_TRUE(log.contains("[local-ipc] no data received for 6s (keepalive timeout), closing connection"));
  EXPECT_TRUE(log.contains("[local-ipc] connection closed: keepalive timeout"));

  // Others are still served, and a zero-length frame is a message of type UNKNOWN.
  IpcClient ui = w.ui();
  ASSERT_TRUE(ui.send_raw(header(0)));
  EXPECT_TRUE(wait_until([&] { return w.requests_of(0).size() == 1; })) << "waiting for the empty frame at the server";
  EXPECT_TRUE(ui.request(typed(LOCAL_PING, ""), kAnswerLimit));
}

// The largest frame is served. With the real keepalive: the limit covers the whole frame,
// and 16 MiB can take longer to read than the short limits above on a busy machine.
TEST(Ipc, AFrameAtTheSizeLimitIsServed) {
  ServiceWorld w;
  w.start();
  auto ui = IpcClient::connect(w.socket_path());
  ASSERT_TRUE(ui);
  ASSERT_TRUE(ui->send_raw(frame_of(start_frame_body(w))));
  auto started = next_reply(*ui, kAnswerLimit);
  ASSERT_TRUE(started && started->error().empty()) << (started ? started->error() : started.error());
  ASSERT_TRUE(ui->send_raw(frame_of(padded_ping("big", 16'777'216))));
  auto reply = next_reply(*ui, kAnswerLimit);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->request_id(), "big");
  EXPECT_TRUE(reply->error().empty()) << reply->error();
}

TEST(Ipc, KeepalivePingsHoldTheConnectionOpen) {
  // Pings a third of the keepalive apart: a loaded machine still gets each in well in time.
  ServiceWorld w([](ServiceSettings& s) { s.ipc.keepalive = 3s; });
  w.start();
  IpcClient ui = w.ui();
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(ui.request(typed(LOCAL_PING, ""), 10s)) << "ping " << i;
  }
}

TEST(Ipc, ServerHostWithoutColonOrHostIsRefusedAndFixesNothing) {
  ServiceWorld w;
  w.start();
  for (const char* bad : {"api.vorn.test", ":443"}) {
    auto ui = IpcClient::connect(w.socket_path());
    ASSERT_TRUE(ui);
    LocalStartRequest start = w.start_request();
    start.set_server_host(bad);
    auto r = ui->start(start, 30s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::string("无效的地址格式: ") + bad);
  }
  IpcClient ui = w.ui();
  EXPECT_TRUE(wait_until([&] { return !w.requests_of(CLIENT_CONFIG).empty(); })) << "the good host was fixed";
}

TEST(Ipc, CoreThatCannotBeCreatedAnswersWithItsErrorAndTheNextStartTriesAgain) {
  ServiceWorld w([](ServiceSettings& s) { s.trust_roots_pem = "no certificate here"; });
  w.start();
  // The second start tries again and fails the same way.
  for (const char* attempt : {"first", "second"}) {
    auto ui = IpcClient::connect(w.socket_path());
    ASSERT_TRUE(ui) << attempt << ": " << ui.error();
    auto r = ui->start(w.start_request(), kAnswerLimit);
    ASSERT_FALSE(r) << attempt;
    EXPECT_EQ(r.error().rfind("Failed to create VornAPI instance: trust store: ", 0), 0u) << attempt << ": " << r.error();
  }
}

// A newer start takes the path over from this process's own server, whether its socket file
// is gone or still there; the older server's connections go on.
TEST(Ipc, NewerStartTakesOverThePathAndOldConnectionsGoOn) {
  ServiceWorld w;
  w.start();
  IpcClient old_ui = w.ui();
  std::filesystem::remove(w.socket_path());
  w.start();
  IpcClient new_ui = w.ui();
  struct stat before {};
  ASSERT_EQ(::stat(w.socket_path().c_str(), &before), 0);
  w.start();
  IpcClient newest_ui = w.ui();
  struct stat after {};
  ASSERT_EQ(::stat(w.socket_path().c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino) << "the newest start made a socket of its own";
  EXPECT_TRUE(old_ui.request(typed(LOCAL_PING, ""), 30s));
  EXPECT_TRUE(new_ui.request(typed(LOCAL_PING, ""), 30s));
  EXPECT_TRUE(newest_ui.request(typed(LOCAL_PING, ""), 30s));
}

// A listening socket at the path that this process did not make is another instance's: the
// start leaves it alone and says why. Once nobody listens on it, the next start takes it.
TEST(Ipc, AStartLeavesAnotherServersLiveSocketAlone) {
  LogRecorder log;
  ServiceWorld w;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, w.socket_path().data(), w.socket_path().size());
  const int other = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::bind(other, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(other, 4), 0);
  struct stat before {};
  ASSERT_EQ(::stat(w.socket_path().c_str(), &before), 0);

  auto refused = start_service(w.socket_path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "a server is already listening there");
  EXPECT_TRUE(log.contains("[local-ipc] UDS bind failed at " + w.socket_path() + ": a server is already listening there"));
  vorn_api_start(w.socket_path().c_str());  // the C entry alike
  struct stat after {};
  ASSERT_EQ(::stat(w.socket_path().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(::connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  const int accepted = ::accept(other, nullptr, nullptr);
  EXPECT_GE(accepted, 0) << "the other server still gets its connections";
  ::close(accepted);
  ::close(probe);

  ::close(other);  // its socket file stays behind
  w.start();
  EXPECT_TRUE(w.ui().request(typed(LOCAL_PING, ""), 30s));
}

TEST(Ipc, PathThatIsNoUtf8FallsBackToTheRuntimeDirectory) {
  ServiceWorld w;
  ::setenv("XDG_RUNTIME_DIR", w.dir().c_str(), 1);
  w.start("\xff\xfe/vv.s", w.dir() + "/vornvpn/vv.s");
  ::unsetenv("XDG_RUNTIME_DIR");
  auto ui = IpcClient::connect(w.dir() + "/vornvpn/vv.s");
  ASSERT_TRUE(ui);
  EXPECT_TRUE(ui->start(w.start_request(), 30s));
}

// Connects to `path` from a child process as the unprivileged user "nobody". Exit status: 13
// when the connection is refused with EACCES, 0 when the service closes it at once, else 1 or
// 2. The child makes system calls only: the parent has threads, whose locks a fork copies.
int connect_as_nobody(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) ::_exit(errno == EACCES ? 13 : 1);
    pollfd p{fd, POLLIN, 0};
    char byte;
    ::_exit(::poll(&p, 1, 30000) == 1 && ::recv(fd, &byte, 1, 0) <= 0 ? 0 : 2);
  }
  const auto status = vorn::bounded_wait::exit_status_within(pid, "the other user's connection to be refused or closed");
  return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

TEST(Ipc, OnlyThisUserReachesTheSocket) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  LogRecorder log;
  ServiceWorld w;
  w.start();
  struct stat st {};
  ASSERT_EQ(::stat(w.socket_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string path = w.socket_path();
  EXPECT_EQ(connect_as_nobody(path), 13) << "EACCES: the directory is ours alone";

  // Opened on purpose: the kernel lets the connection through, the service refuses it.
  ::chmod(w.dir().c_str(), 0755);
  ::chmod(path.c_str(), 0666);
  EXPECT_EQ(connect_as_nobody(path), 0);
  EXPECT_TRUE(wait_until([&] { return log.contains("[local-ipc] refused connection from uid 65534"); }));
  ::chmod(w.dir().c_str(), 0700);

  // A directory that is not ours alone is never used.
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;
    const char* reason;
  };
  const Case cases[] = {{"open", 0777, 0, "open to group or others"}, {"squatted", 0700, 65534, "owned by uid 65534"}};
  for (const Case& c : cases) {
    const std::string dir = w.dir() + "/" + c.name;
    ::mkdir(dir.c_str(), 0700);
    ::chmod(dir.c_str(), c.mode);
    ASSERT_EQ(::chown(dir.c_str(), c.owner, c.owner), 0);
    vorn_api_start((dir + "/vv.s").c_str());
    EXPECT_TRUE(wait_until([&] {
      return log.contains("[local-ipc] UDS bind failed at " + dir + "/vv.s: " + dir + ": " + c.reason);
    })) << c.name;
  }
}

// No LOCAL_START yet, so no logger: a stranger at the socket still reaches the unified log.
TEST(Ipc, StrangersAreLoggedBeforeAnyLocalStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  vorn::log::reset_for_tests();
  vorn::oslog::CaptureSink capture;
  ServiceWorld w;
  w.start();
  ::chmod(w.dir().c_str(), 0755);
  ::chmod(w.socket_path().c_str(), 0666);
  EXPECT_EQ(connect_as_nobody(w.socket_path()), 0);
  EXPECT_TRUE(wait_until([&] { return capture.contains("[WARN] [local-ipc] refused connection from uid 65534"); }))
      << "waited for the refusal in the unified log";
  ::chmod(w.dir().c_str(), 0700);
}

}  // namespace
}  // namespace vorn::api
