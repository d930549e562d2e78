// Node links: the QUIC handshake to a node and the HTTP/3 authentication, against the test
// node with its faults, and what the node saw of the request.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "brimlet/proxy/hysteria/client_state.h"
#include "client_config.h"
#include "node_link.h"
#include "support/tunnel_fixture.h"

namespace brimlet::hysteria {
namespace {

using namespace testing;
using vorn::peers::NodeOptions;
using vorn::peers::NodeServer;

// One link to `node`, closed again at once (no connection outlives the test's runtime).
asio::awaitable<vorn::Result<void, std::string>> link(const NodeServer& node, const TunnelClientSettings& s,
                                                      std::optional<std::string> override_auth = {},
                                                      std::string auth = "secret") {
  // A configuration error comes back as its own text, so a caller sees it the same way as a failed
  // handshake or authentication.
  auto config = build_client_config(false, s);
  if (!config) co_return vorn::err(config.error());
  // The node is dialled at the address and port it reports, so the same helper also reaches the
  // node bound to "::1". The two auth values are passed through untouched; an empty optional means
  // no override.
  auto conn = co_await connect_and_authenticate(
      *config, SocketAddr(asio::ip::make_address(node.address()), node.port()), std::move(override_auth),
      std::move(auth), s);
  if (!conn) co_return vorn::err(std::move(conn).error());
  // The connection is closed as soon as it exists, so the result only tells whether the handshake
  // and authentication succeeded.
  close_connection(*conn, "done");
  co_return vorn::Result<void, std::string>();
}

// Each case starts its own node, shaped by its options and certificate, and compares the link's
// error text with the expected one word for word.
TEST(NodeLink, AuthenticationOutcomes) {
  LogCapture log;
  struct Case {
    const char* name;
    std::function<void(NodeOptions&)> node;
    // Passed to start_node; nullptr leaves the node on its default certificate.
    const vorn::peers::CertFiles* cert;
    std::optional<std::string> error;  // nothing: authenticated
    bool black_hole = false;
  };
  const auto& c = certs();
  // The three certificate cases share this prefix and each appends its own reason, so the expected
  // text is the concatenation.
  const std::string kUntrusted =
      "QUIC 连接失败: the cryptographic handshake failed: error 42: invalid peer certificate: The "
      "certificate is NOT trusted. ";
  // The success cases' node answers 233, while a 200, 401 or 404 reply each counts as an
  // authentication failure that names the status.
  const Case cases[] = {
      {"accepted (233)", {}, nullptr, std::nullopt},
      {"accepted after a delay", [](NodeOptions& o) { o.auth_delay = 150ms; }, nullptr, std::nullopt},
      {"status 200", [](NodeOptions& o) { o.auth_status = 200; }, nullptr, "认证失败 - 状态码: 200 OK"},
      {"status 401", [](NodeOptions& o) { o.reject_status = 401; o.auth = "other"; }, nullptr,
       "认证失败 - 状态码: 401 Unauthorized"},
      {"wrong auth (404)", [](NodeOptions& o) { o.auth = "other"; }, nullptr, "认证失败 - 状态码: 404 Not Found"},
      {"silent node", [](NodeOptions& o) { o.auth_silent = true; }, nullptr, "认证响应超时 (0.4s)"},
      {"silent handshake", [](NodeOptions& o) { o.quic.handshake_delay = 2s; }, nullptr, "QUIC 连接超时 (0.4s)"},
      {"black-holed handshake", {}, nullptr, "QUIC 连接超时 (0.4s)", /*black_hole=*/true},
      {"refused handshake", [](NodeOptions& o) { o.quic.refuse_handshakes = 1; }, nullptr,
       "QUIC 连接失败: aborted by peer: the server refused to accept a new connection: refused"},
      {"wrong name", {}, &c.wrong_name, kUntrusted + "The name in the certificate does not match the expected. "},
      {"expired", {}, &c.expired, kUntrusted + "The certificate chain uses expired certificate. "},
      {"self-signed", {}, &c.self_signed, kUntrusted + "The certificate issuer is unknown. "},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    NodeOptions o;
    // Matches the link's default auth, so only the cases that change o.auth or the answered status
    // fail authentication.
    o.auth = "secret";
    if (k.node) k.node(o);
    auto node = start_node(o, k.cert);
    // Set on every case, so a node left black-holed by one case cannot affect the next. The
    // black-holed case expects the same handshake timeout as the delayed handshake.
    node->set_black_hole(k.black_hole);
    // A limit is short only in the case about it running out, whose node is late on purpose;
    // handshakes and answers that do come must not race a loaded machine.
    const bool handshake_waited_out = k.error && k.error->starts_with("QUIC 连接超时");
    const bool auth_waited_out = k.error && k.error->starts_with("认证响应超时");
    TunnelClientSettings s = test_settings();
    s.handshake_timeout = handshake_waited_out ? 400ms : 10s;
    s.auth_timeout = auth_waited_out ? 400ms : 10s;
    // run drives the coroutine to completion on the test's runtime and returns its result.
    auto r = run(link(*node, s));
    if (!k.error) {
      EXPECT_TRUE(r.has_value()) << r.error();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), *k.error);
    }
  }
  // At least one accepted case must have logged the ready line with its RTT.
  EXPECT_TRUE(log.contains("[INFO] [Hysteria] 连接就绪: RTT="));
  // Over every case, failures included, the configured auth value must never reach the log.
  EXPECT_EQ(log.count("secret"), 0u) << log.dump();
}

TEST(NodeLink, TheNodeSeesTheRequestAsSent) {
  LogCapture log;
  struct Case {
    const char* name;
    std::int64_t cc_rx;
    std::string auth;
    std::optional<std::string> override_auth;
    std::string expect_auth;
  };
  // Each case pairs the configured auth and an optional override with the auth the node must
  // receive, and sets a receive rate whose decimal text must arrive unchanged.
  const Case cases[] = {
      {"configured auth, negative rate", -5, "secret", std::nullopt, "secret"},
      {"zero rate", 0, "secret", std::nullopt, "secret"},
      {"empty configured auth", 7, "", std::nullopt, ""},
      {"override wins", 7, "secret", "peer-auth", "peer-auth"},
      {"empty override does not fall back", 7, "secret", "", ""},
  };
  // One node serves every case, so its auths() list grows by one record per link, in case order.
  // The loop below relies on that order when it indexes the list by i.
  auto node = start_node();  // accepts any auth
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The rate is a global, so it is set before each link to put this case's value into this
    // case's request.
    global_atomics::set_cc_rx_rate(k.cc_rx);
    // Unlike the default "secret", the auth here comes from the case, and so may be empty.
    auto r = run(link(*node, test_settings(), k.override_auth, k.auth));
    ASSERT_TRUE(r.has_value()) << r.error();
  }
  auto auths = node->auths();
  ASSERT_EQ(auths.size(), std::size(cases));
  for (std::size_t i = 0; i < auths.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto& a = auths[i];
    EXPECT_EQ(a.method, "POST");
    EXPECT_EQ(a.path, "/auth");
    EXPECT_EQ(a.authority, "hysteria");
    EXPECT_EQ(a.scheme, "https");
    // An override, even an empty one, replaces the configured auth. An empty configured auth still
    // arrives as an empty value, not as a missing one.
    EXPECT_EQ(a.auth, std::optional<std::string>(cases[i].expect_auth));
    // Negative and zero rates are sent as plain decimal text too, e.g. "-5" and "0".
    EXPECT_EQ(a.cc_rx, std::optional<std::string>(std::to_string(cases[i].cc_rx)));
    ASSERT_TRUE(a.padding_length.has_value());
    // The padding length must lie between 256 and 511 inclusive on every request.
    EXPECT_GE(*a.padding_length, 256u);
    EXPECT_LE(*a.padding_length, 511u);
    EXPECT_TRUE(a.accepted);
    EXPECT_EQ(a.status, 233);
  }
  // The override value is sent to the node but never logged.
  EXPECT_EQ(log.count("peer-auth"), 0u);
  // The first case's -5 bytes/s is logged as it is, together with its Mbps figure.
  EXPECT_TRUE(log.contains("Hysteria-CC-RX(下载限速)=-5 bytes/s (-0.00 Mbps)")) << log.dump();
}

TEST(NodeLink, Ipv6NodeUsesItsAddressAsServerName) {
  vorn::peers::NodeOptions o;
  o.quic.address = "::1";
  auto node = start_node(o);
  auto r = run(link(*node, test_settings()));
  // Success plus exactly one auth record on the node show that both the handshake and the
  // authentication completed against the IPv6 node.
  EXPECT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(node->auths().size(), 1u);
}

}  // namespace
}  // namespace brimlet::hysteria
