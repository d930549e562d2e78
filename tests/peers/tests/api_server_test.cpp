/*
 * Drives an ApiServer through QUIC test clients and checks scripted answers, the request log,
 * pushes, connection faults, and the standalone executable's text commands. Each request goes on a
 * fresh bidirectional stream as a 4-byte big-endian length and the serialized PbMessage, followed
 * by end of stream. Replies come back framed the same way, so read_frame undoes frame. The fixture
 * starts the server with the good test certificate, and its clients trust the test CA under the
 * name api.vorn.test with ALPN vornvpn. A script() call sets the answer for later requests of that
 * type, so blocks that need a different answer script again first.
 */
#include "vorn/peers/api_server.h"

#include <gtest/gtest.h>

#include "support/fixtures.h"
#include "support/subprocess.h"
#include "support/test_client.h"

namespace vorn::peers::testing {
namespace {

// Worked example: a 300-byte body gets the header bytes 0, 0, 1, 44, because 300 = 1 × 256 + 44.
std::string frame(const PbMessage& m) {
  std::string body = m.SerializeAsString();
  std::string h(4, '\0');
  // At i = 0 the shift is 24 and takes the top byte; at i = 3 it is 0 and takes the lowest byte.
  // The char cast keeps only the low 8 bits of each shifted value.
  for (int i = 0; i < 4; ++i) h[static_cast<size_t>(i)] = static_cast<char>(body.size() >> (24 - 8 * i));
  return h + body;
}

std::uint32_t header_value(const std::string& h) {
  std::uint32_t v = 0;
  // Each char is cast to uint8_t so that a byte such as 0xff adds 255 rather than a sign-extended
  // negative value. An empty string folds to 0, so a read that returned nothing reads as a zero
  // length.
  for (char c : h) v = (v << 8) | static_cast<std::uint8_t>(c);
  return v;
}

// The device id "device-1" is fixed, and the log test checks that it arrives unchanged.
PbMessage nodes_request(const std::string& id) {
  PbMessage m;
  m.set_type(VPN_NODES);
  m.set_request_id(id);
  m.mutable_vpn_nodes_request()->set_device_id("device-1");
  return m;
}

// Leaves type and request id unset; the first test checks that the server copies both from the
// request into the reply.
PbMessage nodes_reply(const std::string& ip) {
  PbMessage m;
  VpnNode* node = (*m.mutable_vpn_nodes_response()->mutable_nodes_by_country())["US"].add_nodes();
  node->set_ip(ip);
  node->mutable_hysteria()->set_port(4433);
  return m;
}

class ApiServerTest : public PkiTest {
 protected:
  // On a failed start the error text goes into the test failure and the result is null, so each
  // caller must ASSERT_TRUE before using the server.
  std::unique_ptr<ApiServer> start(ApiOptions o = {}) {
    o.quic.cert_file = certs().good.cert_file;
    o.quic.key_file = certs().good.key_file;
    auto api = std::make_unique<ApiServer>(std::move(o));
    auto r = api->start();
    EXPECT_TRUE(r) << r.error();
    return r ? std::move(api) : nullptr;
  }

  // Passes the QUIC options through so that tests can shrink the unidirectional stream limit or
  // the idle timeout. A failed connect is recorded, but the client is returned anyway.
  static std::unique_ptr<TestClient> connect(const ApiServer& api, QuicOptions quic = {}) {
    ClientOptions c;
    c.port = api.port();
    c.server_name = "api.vorn.test";
    c.ca_file = pki().ca_file();
    c.alpn = "vornvpn";
    c.quic = quic;
    auto client = std::make_unique<TestClient>(c);
    EXPECT_TRUE(client->connect());
    return client;
  }

  // Sends one request on a new stream, as the API link does: frame, then end of stream.
  static std::int64_t request(TestClient& client, const PbMessage& m) {
    // Each request uses a stream of its own, and the true flag sends end of stream right after the
    // frame.
    auto s = client.open_bidi();
    EXPECT_TRUE(s);
    client.send(*s, frame(m), true);
    return *s;
  }

  // Reads one framed reply: the announced length and the body.
  static std::pair<std::uint32_t, std::string> read_frame(TestClient& client, std::int64_t s) {
    // The announced length is returned next to the body, so tests can compare it with what
    // actually arrived. The 60 s wait covers the 10 MiB reply in the padded case.
    std::uint32_t len = header_value(client.read(s, 4));
    return {len, client.read(s, len, 60s)};
  }
};

TEST_F(ApiServerTest, AnswersEachRequestAsScriptedForItsType) {
  auto api = start();
  ASSERT_TRUE(api);
  auto client = connect(*api);
  int n = 0;
  // Gives the ids req-1, req-2 and so on, so every request in this test has a distinct id.
  auto next_id = [&] { return "req-" + std::to_string(++n); };

  {  // a reply keeps its payload and takes the request's type and id
    api->script(VPN_NODES, Answer::reply(nodes_reply("127.0.0.2")));
    std::string id = next_id();
    auto s = request(*client, nodes_request(id));
    auto [len, body] = read_frame(*client, s);
    PbMessage reply;
    ASSERT_TRUE(reply.ParseFromString(body));
    EXPECT_EQ(len, body.size());
    EXPECT_EQ(reply.type(), VPN_NODES);
    EXPECT_EQ(reply.request_id(), id);
    EXPECT_EQ(reply.vpn_nodes_response().nodes_by_country().at("US").nodes(0).ip(), "127.0.0.2");
    // After the one frame the stream ends with no further bytes.
    EXPECT_EQ(client->read_to_end(s), "");
  }
  {  // an error text
    api->script(VPN_NODES, Answer::error("boom"));
    std::string id = next_id();
    auto [len, body] = read_frame(*client, request(*client, nodes_request(id)));
    PbMessage reply;
    ASSERT_TRUE(reply.ParseFromString(body));
    EXPECT_EQ(reply.error(), "boom");
    EXPECT_EQ(reply.request_id(), id);
  }
  {  // exactly the reader's limit, padded with a field readers skip
    Answer a = Answer::reply(nodes_reply("127.0.0.3"));
    // 10,485,760 is 10 × 1024 × 1024 bytes, the announced size the reply is padded to.
    a.pad_to = 10'485'760;
    api->script(VPN_NODES, a);
    auto [len, body] = read_frame(*client, request(*client, nodes_request(next_id())));
    EXPECT_EQ(len, 10'485'760u);
    ASSERT_EQ(body.size(), 10'485'760u);
    PbMessage reply;
    ASSERT_TRUE(reply.ParseFromString(body));
    EXPECT_EQ(reply.vpn_nodes_response().nodes_by_country().at("US").nodes(0).ip(), "127.0.0.3");
  }
  {  // one over the limit: a header and nothing else
    // The header announces 10,485,761, one byte past the limit, and the stream then ends with no
    // body at all.
    api->script(VPN_NODES, Answer::of(Answer::Kind::kOversized));
    auto s = request(*client, nodes_request(next_id()));
    EXPECT_EQ(header_value(client->read(s, 4)), 10'485'761u);
    EXPECT_EQ(client->read_to_end(s), "");
  }
  {  // a body cut short
    api->script(VPN_NODES, Answer{Answer::of(Answer::Kind::kTruncated)});
    auto s = request(*client, nodes_request(next_id()));
    std::uint32_t len = header_value(client->read(s, 4));
    // read_to_end returns an optional, empty only when the stream does not end; here the stream
    // ends with fewer bytes than announced.
    auto rest = client->read_to_end(s);
    ASSERT_TRUE(rest);
    EXPECT_LT(rest->size(), len);
  }
  {  // a body that is not protobuf
    api->script(VPN_NODES, Answer::of(Answer::Kind::kUndecodable));
    auto [len, body] = read_frame(*client, request(*client, nodes_request(next_id())));
    EXPECT_EQ(len, body.size());
    // The length matches the body, but the body itself fails to parse as protobuf.
    EXPECT_FALSE(PbMessage().ParseFromString(body));
  }
  {  // the stream ended, or reset, without a reply
    api->script(VPN_NODES, Answer::of(Answer::Kind::kFinish));
    EXPECT_EQ(client->read_to_end(request(*client, nodes_request(next_id()))), "");
    Answer reset = Answer::of(Answer::Kind::kReset);
    reset.reset_code = 9;
    api->script(VPN_NODES, reset);
    // wait_reset returns the code the server reset the stream with, here the scripted 9.
    EXPECT_EQ(client->wait_reset(request(*client, nodes_request(next_id()))), 9u);
  }
  {  // no answer at all: the stream stays open
    api->script(VPN_NODES, Answer::of(Answer::Kind::kNone));
    auto s = request(*client, nodes_request(next_id()));
    // With the kNone answer the stream never ends, so read_to_end gives up after 300 ms and
    // returns an empty optional.
    EXPECT_FALSE(client->read_to_end(s, 300ms));
  }
  {  // an unscripted type gets the empty echo
    PbMessage m;
    m.set_type(CLIENT_CONFIG);
    m.set_request_id("cfg");
    auto [len, body] = read_frame(*client, request(*client, m));
    PbMessage reply;
    ASSERT_TRUE(reply.ParseFromString(body));
    EXPECT_EQ(reply.type(), CLIENT_CONFIG);
    EXPECT_EQ(reply.request_id(), "cfg");
    EXPECT_EQ(reply.payload_case(), PbMessage::PAYLOAD_NOT_SET);
  }
}

TEST_F(ApiServerTest, ScriptedAnswersRunInOrderAndTheLastRepeats) {
  auto api = start();
  ASSERT_TRUE(api);
  // The first answer serves one request only; the delayed reply then answers request 2 and repeats
  // for request 3, which gives the error texts "first fails", "", "".
  api->script(VPN_NODES, {Answer::error("first fails"), Answer::reply(nodes_reply("127.0.0.4")).after(100ms)});
  auto client = connect(*api);
  std::vector<std::string> errors;
  for (int i = 0; i < 3; ++i) {
    auto [len, body] = read_frame(*client, request(*client, nodes_request(std::to_string(i))));
    PbMessage reply;
    ASSERT_TRUE(reply.ParseFromString(body));
    errors.push_back(reply.error());
  }
  EXPECT_EQ(errors, (std::vector<std::string>{"first fails", "", ""}));
}

TEST_F(ApiServerTest, LogsEveryRequestItReceivedGoodOrBad) {
  ApiOptions o;
  // A limit of 1024 bytes lets the 4096-byte announcement below exceed it, while the other
  // requests fit.
  o.max_request = 1024;
  auto api = start(o);
  ASSERT_TRUE(api);
  auto client = connect(*api);

  request(*client, nodes_request("7"));
  auto junk = client->open_bidi();
  // The header announces 3 bytes and 3 bytes follow, so framing is complete, but the body does not
  // decode.
  client->send(*junk, std::string("\0\0\0\3\x0f\xff\xff", 7), true);
  auto cut = client->open_bidi();
  // The header announces 16 bytes but only the 7 bytes of "partial" arrive before end of stream,
  // so the request is logged as truncated with the partial body kept.
  client->send(*cut, std::string("\0\0\0\x10partial", 11), true);
  auto big = client->open_bidi();
  // 0x00001000 announces 4096 bytes and no end of stream is sent; the reset comes from the header
  // alone.
  client->send(*big, std::string("\0\0\x10\0", 4));
  EXPECT_EQ(client->wait_reset(*big), kApiResetTooLarge);

  // Waits until all four requests are logged. The checks below rely on log entries keeping their
  // arrival order and all sharing one connection id.
  ASSERT_TRUE(api->wait_for_requests(4, 10s));
  auto log = api->requests();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_TRUE(log[0].decoded);
  EXPECT_EQ(log[0].message.request_id(), "7");
  EXPECT_EQ(log[0].message.vpn_nodes_request().device_id(), "device-1");
  EXPECT_EQ(log[0].body, nodes_request("7").SerializeAsString());
  EXPECT_EQ(log[1].framing, ApiRequest::Framing::kComplete);
  EXPECT_FALSE(log[1].decoded);
  EXPECT_EQ(log[2].framing, ApiRequest::Framing::kTruncated);
  EXPECT_EQ(log[2].body, "partial");
  EXPECT_EQ(log[3].framing, ApiRequest::Framing::kTooLarge);
  for (const auto& r : log) EXPECT_EQ(r.connection, log[0].connection);
}

TEST_F(ApiServerTest, PushesOnUnidirectionalStreamsAtAnyTime) {
  auto api = start();
  ASSERT_TRUE(api);
  QuicOptions few_streams;
  few_streams.max_streams_uni = 2;  // more pushes than this must wait for closed ones
  auto first = connect(*api, few_streams);
  auto second = connect(*api);
  // Waiting for both handshakes makes connections() list both clients, in connect order, so ids[0]
  // is the first client.
  ASSERT_TRUE(api->wait_for_handshakes(2, 10s));
  auto ids = api->connections();
  ASSERT_EQ(ids.size(), 2u);

  PbMessage push = nodes_reply("127.0.0.8");
  push.set_type(VPN_NODES);
  // A push without a connection id goes to every connection; the first client also finds it on its
  // first peer stream below.
  ASSERT_TRUE(api->push(push));  // before any request
  ASSERT_TRUE(second->wait_peer_streams(1));
  // Pushes carry the bare serialized message, with no length header.
  EXPECT_EQ(second->read_to_end(second->peer_streams()[0]), push.SerializeAsString());

  ASSERT_TRUE(api->push_raw("not protobuf", ids[1]));
  ASSERT_TRUE(second->wait_peer_streams(2));
  EXPECT_EQ(second->read_to_end(second->peer_streams()[1]), "not protobuf");

  // Four raw pushes to a client that allows only two open unidirectional streams. The wait for
  // five streams counts them plus the earlier broadcast.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(api->push_raw("push " + std::to_string(i), ids[0]));
  ASSERT_TRUE(first->wait_peer_streams(5));
  auto streams = first->peer_streams();
  EXPECT_EQ(first->read_to_end(streams[0]), push.SerializeAsString());
  for (int i = 0; i < 4; ++i) EXPECT_EQ(first->read_to_end(streams[static_cast<size_t>(i + 1)]), "push " + std::to_string(i));
  // The targeted pushes reached only the first client.
  EXPECT_EQ(second->peer_streams().size(), 2u);
}

// Pushes travel on streams of their own, so a client may read them in any order; a test that
// needs a given order holds one back while later ones go out.
TEST_F(ApiServerTest, AHeldPushGoesOutAfterThePushesThatFollowIt) {
  auto api = start();
  ASSERT_TRUE(api);
  auto client = connect(*api);
  ASSERT_TRUE(api->wait_for_handshakes(1, 10s));
  // Holds the next push only; release_pushes returns how many held pushes it sent.
  api->hold_pushes(1);
  ASSERT_TRUE(api->push_raw("first"));
  ASSERT_TRUE(api->push_raw("second"));
  ASSERT_TRUE(client->wait_peer_streams(1));
  EXPECT_EQ(api->held_pushes(), 1u);
  EXPECT_EQ(client->read_to_end(client->peer_streams()[0]), "second");
  EXPECT_EQ(api->release_pushes(), 1u);
  ASSERT_TRUE(client->wait_peer_streams(2));
  EXPECT_EQ(client->read_to_end(client->peer_streams()[1]), "first");
  // The hold covered one push only.
  ASSERT_TRUE(api->push_raw("third"));
  ASSERT_TRUE(client->wait_peer_streams(3));
  EXPECT_EQ(client->read_to_end(client->peer_streams()[2]), "third");
  EXPECT_EQ(api->release_pushes(), 0u);
}

TEST_F(ApiServerTest, ConnectionFaults) {
  auto api = start();
  ASSERT_TRUE(api);
  {
    auto client = connect(*api);
    // One exchange first: a close sent while the client may still lack the server's
    // handshake confirmation also goes out in a Handshake packet, where RFC 9000 turns it
    // into a transport-level APPLICATION_ERROR without a reason.
    read_frame(*client, request(*client, nodes_request("before")));
    // Code 3 and the reason reach the client as an application close.
    api->close_connections(3, "maintenance");
    ASSERT_TRUE(client->wait_closed());
    ASSERT_TRUE(client->peer_close());
    EXPECT_TRUE(client->peer_close()->application);
    EXPECT_EQ(client->peer_close()->code, 3u);
    EXPECT_EQ(client->peer_close()->reason, "maintenance");
  }
  // The next two handshakes fail and the third succeeds, matching the false, false, true sequence
  // below.
  api->refuse_handshakes(2);
  for (bool expected : {false, false, true}) {
    ClientOptions c;
    c.port = api->port();
    c.alpn = "vornvpn";
    TestClient client(c);
    EXPECT_EQ(client.connect(), expected);
  }
  {
    QuicOptions quick;
    quick.idle_timeout = 1s;
    auto client = connect(*api, quick);
    // The server stops answering, so the client ends at its 1 s idle timeout. No close frame
    // arrives, and the request's stream yields nothing.
    api->set_black_hole(true);  // silence on a live connection: the client times out
    auto s = request(*client, nodes_request("lost"));
    EXPECT_TRUE(client->wait_closed(20s));
    EXPECT_FALSE(client->peer_close());
    EXPECT_EQ(client->read(s, 4, 10ms), "");
    api->set_black_hole(false);
  }
  // Once the black hole is off, a new connection completes its handshake again.
  EXPECT_TRUE(connect(*api)->established());
}

// The server forgets a connection when the client's close arrives, not at its idle timeout;
// a test can wait for that instead of looking right after its own side closed.
TEST_F(ApiServerTest, WaitsUntilEveryClosedConnectionIsForgotten) {
  auto api = start();
  ASSERT_TRUE(api);
  auto client = connect(*api);
  read_frame(*client, request(*client, nodes_request("1")));
  EXPECT_EQ(api->connections().size(), 1u);
  // A 0 ms wait fails at once while the client is still connected.
  EXPECT_FALSE(api->wait_for_no_connection(0ms));
  client->close(0, "done");
  EXPECT_TRUE(api->wait_for_no_connection(20s)) << "waited for the server to hear the close (its idle timeout is 30 s)";
  EXPECT_TRUE(api->connections().empty());
}

TEST_F(ApiServerTest, ExecutableTakesScriptsAndPushesAsText) {
  auto proc = Subprocess::start({VORN_PEER_API_EXE, "--address", "127.0.0.7", "--cert",
                                 certs().good.cert_file, "--key", certs().good.key_file});
  ASSERT_TRUE(proc);
  auto ready = proc->read_line(30s);
  ASSERT_TRUE(ready);
  ASSERT_EQ(ready->rfind("READY port=", 0), 0u) << *ready;
  // Sends one line on the process's stdin and returns the reply lines, whose last line is "OK" or
  // starts with "ERR"; a timeout gives the single line "no reply".
  auto command = [&](const std::string& line) {
    EXPECT_TRUE(proc->write_line(line));
    auto reply = proc->read_reply(10s);
    return reply ? *reply : std::vector<std::string>{"no reply"};
  };
  EXPECT_EQ(command("answer VPN_NODES reply vpn_nodes_response { nodes_by_country { key: \"JP\" value { "
                    "nodes { ip: \"127.0.0.9\" } } } }")
                .back(),
            "OK");
  // The delayed error answer follows the scripted reply, so request 41 gets the JP node and
  // request 42 gets "later".
  EXPECT_EQ(command("answer-then VPN_NODES delay=50 error later").back(), "OK");
  EXPECT_EQ(command("answer NOPE none").back().rfind("ERR", 0), 0u);

  ClientOptions c;
  c.host = "127.0.0.7";
  // substr(11) skips the 11 characters of "READY port=" and leaves the port number.
  c.port = static_cast<std::uint16_t>(std::stoi(ready->substr(11)));
  c.server_name = "api.vorn.test";
  c.ca_file = pki().ca_file();
  c.alpn = "vornvpn";
  TestClient client(c);
  ASSERT_TRUE(client.connect());
  auto [len, body] = read_frame(client, request(client, nodes_request("41")));
  PbMessage reply;
  ASSERT_TRUE(reply.ParseFromString(body));
  EXPECT_EQ(reply.vpn_nodes_response().nodes_by_country().at("JP").nodes(0).ip(), "127.0.0.9");
  auto [len2, body2] = read_frame(client, request(client, nodes_request("42")));
  ASSERT_TRUE(reply.ParseFromString(body2));
  EXPECT_EQ(reply.error(), "later");

  EXPECT_EQ(command("push type: VPN_NODES vpn_nodes_response { current_hash: \"h1\" }").back(), "OK");
  ASSERT_TRUE(client.wait_peer_streams(1));
  ASSERT_TRUE(reply.ParseFromString(*client.read_to_end(client.peer_streams()[0])));
  EXPECT_EQ(reply.vpn_nodes_response().current_hash(), "h1");
  // push-hold keeps back the next push until push-release, which reports how many pushes it sent
  // before its OK line.
  EXPECT_EQ(command("push-hold").back(), "OK");
  EXPECT_EQ(command("push type: VPN_NODES vpn_nodes_response { current_hash: \"h2\" }").back(), "OK");
  EXPECT_EQ(command("push-release"), (std::vector<std::string>{"RELEASED n=1", "OK"}));
  ASSERT_TRUE(client.wait_peer_streams(2));
  ASSERT_TRUE(reply.ParseFromString(*client.read_to_end(client.peer_streams()[1])));
  EXPECT_EQ(reply.vpn_nodes_response().current_hash(), "h2");

  auto log = command("requests");
  // Three lines: one for each of the two requests, and the closing OK.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_NE(log[0].find("framing=complete"), std::string::npos) << log[0];
  EXPECT_NE(log[0].find("type=VPN_NODES id=41"), std::string::npos) << log[0];
  EXPECT_NE(log[0].find("device_id: \"device-1\""), std::string::npos) << log[0];
  EXPECT_EQ(command("close 5 bye").back(), "OK");
  EXPECT_TRUE(client.wait_closed());
  // Closing stdin ends the process, and it is expected to exit with status 0.
  proc->close_stdin();
  EXPECT_EQ(proc->wait(30s), 0);
}

}  // namespace
}  // namespace vorn::peers::testing
