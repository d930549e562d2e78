/*
 * Tests NodeServer, a QUIC server that answers HTTP/3 authentication requests and then relays TCP
 * and UDP tunnel streams to targets on loopback. The fixture builds options from the PkiTest
 * certificates, starts servers, and makes TestClients that trust the test CA; authenticated()
 * returns a client that has already received status 233. The node keeps records of each
 * authentication and tunnel, and the tests read these back through auths(), tunnels() and the
 * wait_for_* calls once the client side is done. The cases cover field checks on authentication,
 * echo relaying, flow-control credit, reset codes, fault knobs, timed close, several instances,
 * stop, and the standalone executable driven over stdin.
 */
#include "vorn/peers/node_server.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/fixtures.h"
#include "support/loopback_targets.h"
#include "support/subprocess.h"
#include "support/test_client.h"

namespace vorn::peers::testing {
namespace {

class NodeServerTest : public PkiTest {
 protected:
  // The address is a parameter so that several nodes can share one port space on distinct loopback
  // addresses.
  NodeOptions options(const std::string& address = "127.0.0.1") {
    NodeOptions o;
    o.quic.address = address;
    o.quic.cert_file = certs().good.cert_file;
    o.quic.key_file = certs().good.key_file;
    return o;
  }

  std::unique_ptr<NodeServer> start(NodeOptions o) {
    auto node = std::make_unique<NodeServer>(std::move(o));
    auto r = node->start();
    EXPECT_TRUE(r) << r.error();
    // On failure this returns nullptr, so callers ASSERT_TRUE on the result before using it.
    return r ? std::move(node) : nullptr;
  }

  static ClientOptions client_options(const NodeServer& node) {
    ClientOptions c;
    c.host = node.address();
    c.port = node.port();
    c.ca_file = pki().ca_file();
    // ALPN "h3" with http3 set makes the client speak HTTP/3, which is where the authentication
    // request travels.
    c.alpn = "h3";
    c.http3 = true;
    return c;
  }

  // A client that is connected and authenticated (any auth accepted by default options).
  std::unique_ptr<TestClient> authenticated(const NodeServer& node, std::optional<std::string> auth = {}) {
    auto c = std::make_unique<TestClient>(client_options(node));
    EXPECT_TRUE(c->connect());
    // 233 is the status the node gives an accepted authentication in these tests; EXPECT keeps the
    // client returned even on failure.
    EXPECT_EQ(c->authenticate(std::move(auth)), 233);
    return c;
  }
};

TEST_F(NodeServerTest, AnswersGtlsclientOverHttp3WithTheConfiguredStatus) {
  if (access("/usr/bin/gtlsclient", X_OK) != 0) GTEST_SKIP() << "gtlsclient (ngtcp2-client) missing";
  struct Case {
    std::optional<std::string> required_auth;
    int auth_status;
    int expected;
  };
  const Case cases[] = {
      {std::nullopt, 233, 233},  // any auth: the usual answer
      {std::nullopt, 401, 401},  // a configured status
      {"secret", 233, 404},      // gtlsclient sends no Hysteria-Auth: rejected
  };
  // Each case starts its own node, so auths().at(0) is always this case's record.
  for (const Case& c : cases) {
    NodeOptions o = options();
    o.auth = c.required_auth;
    o.auth_status = c.auth_status;
    auto node = start(o);
    ASSERT_TRUE(node);
    auto out = run({"gtlsclient", "-m", "POST", "--exit-on-all-streams-close", "--no-quic-dump",
                    "--no-http-dump", "--timeout=10s", "127.0.0.1", std::to_string(node->port()),
                    "https://hysteria/auth"},
                   std::chrono::seconds(60));
    ASSERT_TRUE(out) << "gtlsclient did not finish";
    // The expected status is found by searching gtlsclient's output for text such as "[:status:
    // 404]".
    EXPECT_NE(out->output.find("[:status: " + std::to_string(c.expected) + "]"), std::string::npos)
        << out->output;
    ASSERT_TRUE(node->wait_for_auths(1, 10s));
    AuthRecord rec = node->auths().at(0);
    EXPECT_EQ(rec.method, "POST");
    EXPECT_EQ(rec.path, "/auth");
    EXPECT_EQ(rec.authority, "hysteria");
    EXPECT_EQ(rec.status, c.expected);
  }
}

TEST_F(NodeServerTest, ChecksEveryFieldOfTheAuthenticationRequest) {
  NodeOptions o = options();
  o.auth = "right";
  auto node = start(o);
  ASSERT_TRUE(node);
  using Fields = std::vector<std::pair<std::string, std::string>>;
  // Builds a request whose pseudo-headers and auth can be varied one at a time; the cc-rx value
  // "-5" and the 257-byte padding stay fixed so the record's copies of them can be checked for
  // accepted and rejected requests alike.
  auto request = [](std::string method, std::string authority, std::string path,
                    std::optional<std::string> auth) {
    Fields f = {{":method", method}, {":scheme", "https"}, {":authority", authority}, {":path", path}};
    if (auth) f.emplace_back("hysteria-auth", *auth);
    f.emplace_back("hysteria-cc-rx", "-5");
    f.emplace_back("hysteria-padding", std::string(257, 'x'));
    return f;
  };
  struct Case {
    const char* what;
    Fields fields;
    bool accepted;
    int status;
  };
  const Case cases[] = {
      {"all right", request("POST", "hysteria", "/auth", "right"), true, 233},
      {"wrong auth", request("POST", "hysteria", "/auth", "wrong"), false, 404},
      {"missing auth", request("POST", "hysteria", "/auth", std::nullopt), false, 404},
      {"wrong method", request("GET", "hysteria", "/auth", "right"), false, 404},
      {"wrong path", request("POST", "hysteria", "/other", "right"), false, 404},
      {"wrong authority", request("POST", "example.org", "/auth", "right"), false, 404},
      // Field names travel in lower case whatever case the client wrote them in.
      {"mixed-case names",
       {{":method", "POST"}, {":scheme", "https"}, {":authority", "hysteria"}, {":path", "/auth"},
        {"Hysteria-Auth", "right"}, {"Hysteria-CC-RX", "-5"}, {"Hysteria-Padding", std::string(257, 'x')}},
       true, 233},
  };
  // n counts requests sent, so wait_for_auths waits for this case's record before back() reads it.
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestClient client(client_options(*node));
    ASSERT_TRUE(client.connect());
    // Every rejection is answered 404, whatever field was wrong.
    EXPECT_EQ(client.h3_request(c.fields), c.status);
    ASSERT_TRUE(node->wait_for_auths(++n, 10s));
    AuthRecord rec = node->auths().back();
    EXPECT_EQ(rec.accepted, c.accepted);
    EXPECT_EQ(rec.cc_rx, "-5");
    EXPECT_EQ(rec.padding_length, 257u);
  }
}

TEST_F(NodeServerTest, RelaysTcpToTheRequestedTargetAfterAuthentication) {
  TcpEcho echo;
  NodeOptions o = options();
  o.hosts["echo.vorn.test"] = "127.0.0.1";
  auto node = start(o);
  ASSERT_TRUE(node);
  auto client = authenticated(*node);
  for (std::string address : {"127.0.0.1:" + std::to_string(echo.port()),
                              "echo.vorn.test:" + std::to_string(echo.port())}) {
    SCOPED_TRACE(address);
    auto s = client->open_bidi();
    ASSERT_TRUE(s);
    // The header and the first payload go out together, as the tunnel client sends them.
    client->send(*s, tcp_header(address) + "hello");
    EXPECT_EQ(client->read(*s, 5), "hello");
    client->send(*s, " world", true);
    // Our FIN reaches the target as a half-close; its FIN comes back as the stream's end.
    EXPECT_EQ(client->read_to_end(*s), " world");
  }
  // One tunnel record per address, in the order opened.
  auto tunnels = node->tunnels();
  ASSERT_EQ(tunnels.size(), 2u);
  EXPECT_EQ(tunnels[0].kind, TunnelRecord::Kind::kTcp);
  EXPECT_EQ(tunnels[1].address, "echo.vorn.test:" + std::to_string(echo.port()));
  EXPECT_TRUE(tunnels[1].authenticated);
  EXPECT_TRUE(tunnels[1].connected);
  // 11 counts "hello" (5) plus " world" (6); the tunnel header is not counted.
  EXPECT_EQ(tunnels[1].bytes_up, 11u);
}

TEST_F(NodeServerTest, ReturnsCreditAsRelayedBytesAreConsumed) {
  TcpEcho echo;
  NodeOptions o = options();
  // Far less credit than the transfer: it only completes if the node hands credit back.
  o.quic.max_data = 128 * 1024;
  o.quic.max_stream_data = 64 * 1024;
  auto node = start(o);
  ASSERT_TRUE(node);
  auto client = authenticated(*node);
  auto s = client->open_bidi();
  ASSERT_TRUE(s);
  // 2 MiB is 16 times the 128 KiB connection credit, so the transfer needs credit handed back many
  // times over.
  std::string payload(2 * 1024 * 1024, '\0');
  // The i*7 pattern makes dropped or reordered bytes change the comparison, which a constant fill
  // would hide.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  client->send(*s, tcp_header("127.0.0.1:" + std::to_string(echo.port())) + payload, true);
  auto back = client->read_to_end(*s, 60s);
  ASSERT_TRUE(back);
  // Compared with == so a failure prints the size instead of 2 MiB of data.
  EXPECT_TRUE(*back == payload) << "echoed " << back->size() << " bytes";
}

TEST_F(NodeServerTest, BridgesUdpWithTwoByteLengthFraming) {
  UdpEcho echo;
  auto node = start(options());
  ASSERT_TRUE(node);
  auto client = authenticated(*node);
  auto s = client->open_bidi();
  ASSERT_TRUE(s);
  std::string big(1500, 'b');
  // Each frame is a two-byte length then the payload: "ping" becomes 6 bytes, "" becomes 2 and the
  // 1500-byte datagram 1502, matching the read sizes below.
  client->send(*s, udp_header("127.0.0.1:" + std::to_string(echo.port())) + udp_frame("ping") +
                       udp_frame("") + udp_frame(big));
  EXPECT_EQ(client->read(*s, 6), udp_frame("ping"));
  EXPECT_EQ(client->read(*s, 2), udp_frame(""));
  EXPECT_EQ(client->read(*s, 1502), udp_frame(big));
  // Waits until the tunnel record is available before reading it.
  ASSERT_TRUE(node->wait_for_tunnels(1, 10s));
  auto t = node->tunnels().at(0);
  EXPECT_EQ(t.kind, TunnelRecord::Kind::kUdp);
  EXPECT_EQ(t.datagrams_up, 3u);
  // The empty datagram counts: three went up and the echo target saw three.
  EXPECT_EQ(echo.datagrams(), 3u);
}

TEST_F(NodeServerTest, ResetsTunnelStreamsBeforeAuthenticationAndUnreachableTargets) {
  TcpEcho echo;
  auto node = start(options());
  ASSERT_TRUE(node);
  TestClient client(client_options(*node));
  ASSERT_TRUE(client.connect());
  auto early = client.open_bidi();
  ASSERT_TRUE(early);
  client.send(*early, tcp_header("127.0.0.1:" + std::to_string(echo.port())) + "x");
  // A tunnel stream opened before authentication is reset with the unauthenticated code, even
  // though its target is a reachable echo.
  EXPECT_EQ(client.wait_reset(*early), kNodeResetUnauthenticated);

  ASSERT_EQ(client.authenticate(std::nullopt), 233);
  struct Case {
    std::string header;
    std::uint64_t code;
  };
  const Case cases[] = {
      {tcp_header("192.0.2.1:80"), kNodeResetTargetFailed},     // not loopback: never dialled
      {tcp_header("[2001:db8::1]:80"), kNodeResetTargetFailed},
      {tcp_header("nowhere.invalid:80"), kNodeResetTargetFailed},  // unknown name
      {tcp_header("127.0.0.1"), kNodeResetTargetFailed},         // no port
      {tunnel_header(0x401, "127.0.0.1:80"), kNodeResetBadRequest},
  };
  for (const Case& c : cases) {
    auto s = client.open_bidi();
    ASSERT_TRUE(s);
    client.send(*s, c.header);
    // Every case is reset; none of them gets a connected relay.
    EXPECT_EQ(client.wait_reset(*s), c.code);
  }
  auto tunnels = node->tunnels();
  // Six records: the early stream plus the five cases, kept even for reset streams.
  ASSERT_EQ(tunnels.size(), 6u);
  EXPECT_FALSE(tunnels[0].authenticated);
  EXPECT_FALSE(tunnels[1].connected);
  // Neither the early stream nor any case reached the echo target.
  EXPECT_EQ(echo.received(), 0u);
}

TEST_F(NodeServerTest, FaultKnobsShapeTheConnection) {
  auto node = start(options());
  ASSERT_TRUE(node);

  // A black hole: the handshake goes unanswered.
  node->set_black_hole(true);
  {
    TestClient client(client_options(*node));
    // The one-second timeout bounds the wait on an unanswered handshake.
    EXPECT_FALSE(client.connect(1s));
  }
  node->set_black_hole(false);

  // Refused attempts are told so; the next one gets through.
  node->refuse_handshakes(1);
  {
    // refuse_handshakes(1) refuses the next attempt only; the authenticated client below gets
    // through.
    TestClient client(client_options(*node));
    EXPECT_FALSE(client.connect());
    ASSERT_TRUE(client.peer_close());
    // A refusal is a transport-level close, not an application close.
    EXPECT_FALSE(client.peer_close()->application);
    EXPECT_EQ(client.peer_close()->code, 0x2u);  // CONNECTION_REFUSED
  }
  {
    auto client = authenticated(*node);
    // Closes every open connection with an application code and reason, which the client receives
    // as given.
    node->close_connections(7, "bye");
    ASSERT_TRUE(client->wait_closed());
    ASSERT_TRUE(client->peer_close());
    EXPECT_TRUE(client->peer_close()->application);
    EXPECT_EQ(client->peer_close()->code, 7u);
    EXPECT_EQ(client->peer_close()->reason, "bye");
  }

  // Authentication answered late, or never.
  node->set_auth_delay(200ms);
  // A 200 ms delay still lets authentication finish within the client's default wait.
  EXPECT_EQ(authenticated(*node)->established(), true);
  node->set_auth_delay(0ms);
  node->set_auth_silent(true);
  {
    TestClient client(client_options(*node));
    ASSERT_TRUE(client.connect());
    EXPECT_FALSE(client.authenticate(std::nullopt, 500ms));
    // The silent node still records the request, with status 0 since no answer was sent.
    EXPECT_EQ(node->auths().back().status, 0);
  }
}

TEST_F(NodeServerTest, ClosesConnectionsAfterTheConfiguredTime) {
  NodeOptions o = options();
  // With close_after set, an authenticated connection is closed by the node after 300 ms with
  // application code 0.
  o.quic.close_after = 300ms;
  auto node = start(o);
  ASSERT_TRUE(node);
  auto client = authenticated(*node);
  ASSERT_TRUE(client->wait_closed());
  ASSERT_TRUE(client->peer_close());
  EXPECT_TRUE(client->peer_close()->application);
  EXPECT_EQ(client->peer_close()->code, 0u);
}

// Polls a client-side figure that changes as acknowledgements arrive.
template <class F>
bool eventually(F f, std::chrono::milliseconds timeout = 10s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // f is checked once more after the deadline, so a change during the last sleep still counts.
  return f();
}

TEST_F(NodeServerTest, TinyConnectionCreditRunsOutAndStaysOut) {
  TcpEcho sink(false);
  NodeOptions o = options();
  o.quic.max_data = 4096;
  // With 4096 bytes of connection credit never returned, a 64 KiB send must stall: the client's
  // credit reaches 0 and the target gets fewer than 4096 bytes.
  o.quic.return_connection_credit = false;
  auto node = start(o);
  ASSERT_TRUE(node);
  auto client = authenticated(*node);
  auto s = client->open_bidi();
  ASSERT_TRUE(s);
  client->send(*s, tcp_header("127.0.0.1:" + std::to_string(sink.port())) + std::string(64 * 1024, 'z'));
  EXPECT_TRUE(eventually([&] { return client->credit_left() == 0; }));
  EXPECT_LT(sink.received(), 4096u);
}

TEST_F(NodeServerTest, StarvedStreamCreditStallsTunnelStreamsButNotAuthentication) {
  TcpEcho sink(false);
  NodeOptions o = options();
  o.quic.max_stream_data = 1024;
  // Stream credit of 1024 is never returned, so this tunnel stream stalls while connection credit
  // remains; authentication above had already succeeded.
  o.quic.return_stream_credit = false;
  auto node = start(o);
  ASSERT_TRUE(node);
  auto client = authenticated(*node);
  auto s = client->open_bidi();
  ASSERT_TRUE(s);
  client->send(*s, tcp_header("127.0.0.1:" + std::to_string(sink.port())) + std::string(8192, 'z'));
  EXPECT_TRUE(eventually([&] { return client->credit_left(*s) == 0; }));
  EXPECT_GT(client->credit_left(), 0u);
  EXPECT_LT(sink.received(), 1024u);
}

TEST_F(NodeServerTest, SeveralInstancesOnLoopbackAddressesKeepTheirOwnAuth) {
  std::vector<std::unique_ptr<NodeServer>> nodes;
  for (int i = 2; i <= 4; ++i) {
    NodeOptions o = options("127.0.0." + std::to_string(i));
    o.auth = "auth-" + std::to_string(i);
    nodes.push_back(start(o));
    ASSERT_TRUE(nodes.back());
  }
  for (int i = 2; i <= 4; ++i) {
    const NodeServer& node = *nodes[static_cast<size_t>(i - 2)];
    for (int j = 2; j <= 4; ++j) {
      TestClient client(client_options(node));
      ASSERT_TRUE(client.connect());
      EXPECT_EQ(client.authenticate("auth-" + std::to_string(j)), i == j ? 233 : 404);
    }
  }
}

TEST_F(NodeServerTest, StopsPromptlyWithConnectionsAndRelaysOpen) {
  TcpEcho echo;
  auto node = start(options());
  ASSERT_TRUE(node);
  auto client = authenticated(*node);
  auto s = client->open_bidi();
  client->send(*s, tcp_header("127.0.0.1:" + std::to_string(echo.port())) + "x");
  EXPECT_EQ(client->read(*s, 1), "x");
  node->stop();
  // A second stop call is expected to be harmless, and no connections are left open afterwards.
  node->stop();
  EXPECT_EQ(node->open_connections(), 0u);
}

TEST_F(NodeServerTest, ExecutableReportsReadyAndTakesCommands) {
  auto proc = Subprocess::start({VORN_PEER_NODE_EXE, "--address", "127.0.0.5", "--cert",
                                 certs().good.cert_file, "--key", certs().good.key_file, "--auth",
                                 "s3cret"});
  ASSERT_TRUE(proc);
  auto ready = proc->read_line(30s);
  ASSERT_TRUE(ready);
  ASSERT_EQ(ready->rfind("READY port=", 0), 0u) << *ready;
  // 11 skips "READY port=" to reach the number.
  auto port = static_cast<std::uint16_t>(std::stoi(ready->substr(11)));

  ClientOptions c;
  c.host = "127.0.0.5";
  c.port = port;
  c.ca_file = pki().ca_file();
  c.alpn = "h3";
  c.http3 = true;
  TestClient client(c);
  ASSERT_TRUE(client.connect());
  EXPECT_EQ(client.authenticate("s3cret"), 233);

  ASSERT_TRUE(proc->write_line("auths"));
  auto reply = proc->read_reply(10s);
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->size(), 2u);
  EXPECT_NE(reply->at(0).find("accepted=1 status=233"), std::string::npos) << reply->at(0);
  // The report must not echo the auth value itself.
  EXPECT_EQ(reply->at(0).find("s3cret"), std::string::npos) << "auth text printed";
  EXPECT_EQ(reply->at(1), "OK");

  // Changes the answer status at runtime; the next accepted authentication gets 401.
  ASSERT_TRUE(proc->write_line("auth-status 401"));
  EXPECT_EQ(proc->read_reply(10s)->back(), "OK");
  TestClient second(c);
  ASSERT_TRUE(second.connect());
  EXPECT_EQ(second.authenticate("s3cret"), 401);

  ASSERT_TRUE(proc->write_line("no-such-command"));
  // An unknown command's reply ends with a line starting "ERR".
  EXPECT_EQ(proc->read_reply(10s)->back().rfind("ERR", 0), 0u);
  ASSERT_TRUE(proc->write_line("quit"));
  EXPECT_EQ(proc->wait(30s), 0);
}

}  // namespace
}  // namespace vorn::peers::testing
