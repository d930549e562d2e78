#include "brimlet/proxy/socks5.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "entry/proxy_harness.h"
#include "entry/servers.h"
#include "vorn/async/runtime.h"

namespace brimlet {
namespace {

using namespace brimlet::testing;
using namespace std::string_literals;

std::string bytes(std::initializer_list<int> b) {
  std::string out;
  for (int v : b) out.push_back(static_cast<char>(v));
  return out;
}

std::string be16(std::uint16_t port) { return bytes({port >> 8, port & 0xFF}); }

TEST(SocksReplies, HaveTheFixedLayouts) {
  EXPECT_EQ(build_socks5_reply(7), (std::array<std::uint8_t, 10>{5, 7, 0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(build_socks4_reply(0x5A, 443, asio::ip::make_address_v4("10.0.0.1")),
            (std::array<std::uint8_t, 8>{0, 0x5A, 1, 0xBB, 10, 0, 0, 1}));
}

// Through curl's four SOCKS flavours to a loopback origin: the body arrives byte for byte,
// and the session names what the client asked for.
TEST(SocksProxy, CurlFetchesByteExactThroughEachVersion) {
  ProxyHarness proxy;
  const std::string body = random_body(300 * 1024);
  HttpOrigin origin(body);
  const std::string port = std::to_string(origin.port());
  struct Case {
    std::string flag;
    std::string host;
    std::string tag;
    bool domain;
  } cases[] = {
      {"--socks5", "127.0.0.1", "socks5", false},
      {"--socks5-hostname", "origin.test", "socks5", true},
      {"--socks4", "127.0.0.1", "socks4", false},
      {"--socks4a", "origin.test", "socks4", true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.flag);
    auto out = scratch_dir() / ("socks-" + std::to_string(i));
    ASSERT_EQ(run_command("curl -sS --max-time 60 " + c.flag + " 127.0.0.1:" +
                          std::to_string(proxy.socks_port()) + " -o '" + out.string() +
                          "' http://" + c.host + ":" + port + "/file"),
              0);
    EXPECT_EQ(read_file(out), body);
    ASSERT_EQ(proxy.sessions().size(), i + 1);
    const Session s = proxy.sessions().back();
    EXPECT_EQ(s.inbound_tag, c.tag);
    EXPECT_EQ(s.network, Network::kTcp);
    EXPECT_EQ(s.destination.is_domain(), c.domain);
    EXPECT_EQ(s.destination.host(), c.host);
    EXPECT_EQ(s.destination.port(), origin.port());
    EXPECT_EQ(s.local_addr.port, proxy.socks_port());
  }
}

// Raw bytes both ways through ncat: an echo of a binary stream, ended by the client's
// half-close, comes back whole.
TEST(SocksProxy, NcatEchoesByteExactThroughSocks4And5) {
  ProxyHarness proxy;
  EchoServer echo;
  const std::string data = random_body(200 * 1024, 5);
  auto in = scratch_dir() / "ncat-in";
  write_file(in, data);
  for (const char* type : {"socks5", "socks4"}) {
    SCOPED_TRACE(type);
    auto out = scratch_dir() / (std::string("ncat-out-") + type);
    ASSERT_EQ(run_command("ncat --proxy 127.0.0.1:" + std::to_string(proxy.socks_port()) +
                          " --proxy-type " + type + " 127.0.0.1 " + std::to_string(echo.port()) +
                          " < '" + in.string() + "' > '" + out.string() + "'"),
              0);
    EXPECT_EQ(read_file(out), data);
  }
}

TEST(SocksProxy, GrantsAreSentBeforeTheDestinationIsTried) {
  ProxyHarness proxy;
  struct Case {
    const char* name;
    std::string request;
    std::string reply;
    std::string destination;
    const char* tag;
  } cases[] = {
      {"socks4 to an address", bytes({4, 1, 0, 80, 10, 0, 0, 1}) + "user\0"s,
       bytes({0, 0x5A, 0, 80, 10, 0, 0, 1}), "Ip(10.0.0.1:80)", "socks4"},
      {"socks4a to a name", bytes({4, 1, 1, 0xBB, 0, 0, 0, 7}) + "\0example.com\0"s,
       bytes({0, 0x5A, 1, 0xBB, 0, 0, 0, 1}), "Domain(\"example.com\", 443)", "socks4"},
      {"socks4 user id of 1024 bytes", bytes({4, 1, 0, 80, 10, 0, 0, 2}) + std::string(1024, 'u') + "\0"s,
       bytes({0, 0x5A, 0, 80, 10, 0, 0, 2}), "Ip(10.0.0.2:80)", "socks4"},
      {"socks5 to a name", bytes({5, 1, 0, 5, 1, 0, 3, 11}) + "example.com" + be16(443),
       bytes({5, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0}), "Domain(\"example.com\", 443)", "socks5"},
      {"socks5 to IPv6", bytes({5, 2, 2, 0, 5, 1, 0, 4}) + bytes({0x20, 1, 0xd, 0xb8}) +
                             std::string(11, '\0') + bytes({1}) + be16(8443),
       bytes({5, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0}), "Ip([2001:db8::1]:8443)", "socks5"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    int fd = connect_loopback(proxy.socks_port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, c.request));
    EXPECT_EQ(read_n(fd, c.reply.size()), c.reply);
    // The destination is not reachable in this test: the client then sees the close.
    std::string how;
    EXPECT_EQ(read_to_end(fd, &how), "");
    EXPECT_EQ(how, "eof");
    ::close(fd);
    ASSERT_EQ(proxy.sessions().size(), i + 1);
    EXPECT_EQ(proxy.sessions().back().destination.debug_string(), c.destination);
    EXPECT_EQ(proxy.sessions().back().inbound_tag, c.tag);
  }
}

// Sends `request` (then ends the sending side, with `half_close`) and expects `reply`, then a
// reset, and one more warning "握手失败: <error>", which is logged before the reset.
void expect_refusal(const ProxyHarness& proxy, const std::string& request, const std::string& reply,
                    const std::string& error, bool half_close = false) {
  const std::string warning = "[WARN] [SOCKS] 握手失败: " + error;
  auto logged = [&] {
    const std::vector<std::string> texts = proxy.log().texts();
    return std::count(texts.begin(), texts.end(), warning);
  };
  const auto before = logged();
  int fd = connect_loopback(proxy.socks_port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, request));
  if (half_close) ::shutdown(fd, SHUT_WR);
  EXPECT_EQ(read_n(fd, reply.size()), reply);
  std::string how;
  EXPECT_EQ(read_to_end(fd, &how), "");
  EXPECT_EQ(how, "reset");
  ::close(fd);
  EXPECT_EQ(logged(), before + 1) << warning;
}

// A refused handshake gets the protocol's refusal (or nothing), one warning with the reason,
// and a reset; nothing reaches the dispatcher.
TEST(SocksProxy, MalformedHandshakesGetTheExactRefusal) {
  ProxyHarness proxy;
  struct Case {
    const char* name;
    std::string request;
    std::string reply;
    std::string error;
  } cases[] = {
      {"no acceptable method", bytes({5, 1, 2}), bytes({5, 0xFF}), "不支持的认证方式"},
      {"udp associate", bytes({5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0}),
       bytes({5, 0, 5, 7, 0, 1, 0, 0, 0, 0, 0, 0}), "仅支持 CONNECT 命令"},
      {"request version", bytes({5, 1, 0, 4, 1, 0}), bytes({5, 0}), "请求版本错误"},
      {"address type", bytes({5, 1, 0, 5, 1, 0, 9}), bytes({5, 0}), "未知地址类型: 9"},
      {"socks4 bind", bytes({4, 2, 0, 80, 10, 0, 0, 1, 0}), bytes({0, 0x5B, 0, 80, 10, 0, 0, 1}),
       "SOCKS4 仅支持 CONNECT 命令"},
      {"socks4a bind", bytes({4, 2, 0, 80, 0, 0, 0, 1, 0}) + "example.com\0"s,
       bytes({0, 0x5B, 0, 80, 0, 0, 0, 1}), "SOCKS4 仅支持 CONNECT 命令"},
      {"user id of 1025 bytes", bytes({4, 1, 0, 80, 10, 0, 0, 1}) + std::string(1025, 'u') + "\0"s,
       "", "SOCKS 字符串过长"},
      {"user id not UTF-8", bytes({4, 1, 0, 80, 10, 0, 0, 1, 0xFF, 0}), "", "SOCKS 字符串编码错误"},
      {"TLS record", bytes({0x16, 3, 1, 0, 5}), "",
       "不支持的 SOCKS 版本 0x16 (疑似 TLS ClientHello, 首包=5B, hex=[16 03 01 00 05], "
       "ascii='.....')"},
      {"cut short", bytes({5, 1}), "", "failed to fill whole buffer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_refusal(proxy, c.request, c.reply, c.error, std::string(c.name) == "cut short");
  }
  EXPECT_TRUE(proxy.sessions().empty());
}

std::string socks5_name(const std::string& name, std::uint16_t port) {
  return bytes({5, 1, 0, 5, 1, 0, 3, static_cast<int>(name.size())}) + name + be16(port);
}

std::string socks5_ip(const asio::ip::address& ip, std::uint16_t port) {
  std::string out = bytes({5, 1, 0, 5, 1, 0, ip.is_v4() ? 1 : 4});
  if (ip.is_v4()) {
    for (auto b : ip.to_v4().to_bytes()) out.push_back(static_cast<char>(b));
  } else {
    for (auto b : ip.to_v6().to_bytes()) out.push_back(static_cast<char>(b));
  }
  return out + be16(port);
}

std::string socks4a_name(const std::string& name, std::uint16_t port) {
  return bytes({4, 1}) + be16(port) + bytes({0, 0, 0, 1, 0}) + name + "\0"s;
}

// Whatever is wrong with a name, the client hears the protocol's refusal (SOCKS5 REP 1,
// general SOCKS server failure; SOCKS4a CD 91) before the reset, never a bare reset: bytes
// that are no UTF-8 at all (raw C1 bytes, cut-short and overlong sequences, surrogates),
// control characters in valid UTF-8, no name, a name longer than a destination holds. One
// warning names the reason, and nothing reaches the dispatcher.
TEST(SocksProxy, EveryMalformedNameGetsTheProtocolsRefusal) {
  ProxyHarness proxy;
  struct Case {
    const char* what;
    std::string name;
    std::optional<std::string> socks5_error;  // nullopt: the version cannot carry this name
    std::optional<std::string> socks4a_error;
  } cases[] = {
      {"raw C1 byte 0x85", "a\x85" "b.example", "域名编码错误", "SOCKS 字符串编码错误"},
      {"raw C1 byte 0x9b", "a\x9b" "b.example", "域名编码错误", "SOCKS 字符串编码错误"},
      {"lead byte without its continuation", "\xC3\x28.example", "域名编码错误", "SOCKS 字符串编码错误"},
      {"sequence cut short at the end", "example.\xE2\x82", "域名编码错误", "SOCKS 字符串编码错误"},
      {"overlong encoding of a slash", "a\xC0\xAF" "b", "域名编码错误", "SOCKS 字符串编码错误"},
      {"UTF-16 surrogate", "a\xED\xA0\x80" "b", "域名编码错误", "SOCKS 字符串编码错误"},
      {"byte 0xFF", "\xFF", "域名编码错误", "SOCKS 字符串编码错误"},
      {"C1 control as UTF-8", "a\xC2\x9B" "b", "域名含有控制字符: a\\u{9b}b", "域名含有控制字符: a\\u{9b}b"},
      {"next line as UTF-8", "a\xC2\x85" "b", "域名含有控制字符: a\\u{85}b", "域名含有控制字符: a\\u{85}b"},
      {"C0 control", "local\x01host", "域名含有控制字符: local\\x01host", "域名含有控制字符: local\\x01host"},
      {"DEL", "a\x7F" "b", "域名含有控制字符: a\\x7fb", "域名含有控制字符: a\\x7fb"},
      // The resolver would read only up to the NUL ("localhost"); SOCKS4a ends its name there.
      {"embedded NUL", "localhost\0.example"s, "域名含有控制字符: localhost\\0.example", std::nullopt},
      {"empty", "", "SOCKS5 域名为空", "SOCKS4a 域名为空"},
      {"longer than a destination holds", std::string(256, 'n'), std::nullopt, "domain too long"},
      {"longer than the protocol allows", std::string(1025, 'n'), std::nullopt, "SOCKS 字符串过长"},
  };
  const std::uint16_t port = 80;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.socks5_error) {
      SCOPED_TRACE("socks5");
      expect_refusal(proxy, socks5_name(c.name, port), bytes({5, 0, 5, 1, 0, 1, 0, 0, 0, 0, 0, 0}),
                     *c.socks5_error);
    }
    if (c.socks4a_error) {
      SCOPED_TRACE("socks4a");
      expect_refusal(proxy, socks4a_name(c.name, port), bytes({0, 0x5B}) + be16(port) + bytes({0, 0, 0, 1}),
                     *c.socks4a_error);
    }
  }
  EXPECT_TRUE(proxy.sessions().empty());
}

// A request whose destination is one of the proxies' own listening addresses, in any form
// that connects there, would make the engine connect to itself: it is refused with the
// protocol's refusal before anything is dialled, and logged.
TEST(SocksProxy, RequestsForTheProxiesOwnAddressesAreRefused) {
  ProxyHarness proxy;
  const std::uint16_t socks = proxy.socks_port();
  const std::uint16_t http = proxy.http_port();
  const auto ip = [](const char* text) { return asio::ip::make_address(text); };
  const std::string socks5_refused = bytes({5, 0, 5, 2, 0, 1, 0, 0, 0, 0, 0, 0});
  const auto socks4_refused = [](std::uint16_t port, std::initializer_list<int> addr) {
    std::string r = bytes({0, 0x5B}) + be16(port);
    for (int b : addr) r.push_back(static_cast<char>(b));
    return r;
  };
  struct Case {
    std::string name;
    std::string request;
    std::string reply;
    std::string destination;  // as logged
  } cases[] = {
      {"itself", socks5_ip(ip("127.0.0.1"), socks), socks5_refused, "127.0.0.1:" + std::to_string(socks)},
      {"the HTTP proxy", socks5_ip(ip("127.0.0.1"), http), socks5_refused, "127.0.0.1:" + std::to_string(http)},
      {"another loopback address", socks5_ip(ip("127.3.2.1"), socks), socks5_refused,
       "127.3.2.1:" + std::to_string(socks)},
      {"the unspecified address", socks5_ip(ip("0.0.0.0"), socks), socks5_refused,
       "0.0.0.0:" + std::to_string(socks)},
      {"IPv6 loopback", socks5_ip(ip("::1"), socks), socks5_refused, "[::1]:" + std::to_string(socks)},
      {"IPv4-mapped loopback", socks5_ip(ip("::ffff:127.0.0.1"), http), socks5_refused,
       "[::ffff:127.0.0.1]:" + std::to_string(http)},
      {"localhost", socks5_name("localhost", socks), socks5_refused, "localhost:" + std::to_string(socks)},
      {"a localhost name in capitals with a dot", socks5_name("App.LOCALHOST.", http), socks5_refused,
       "App.LOCALHOST.:" + std::to_string(http)},
      {"a numeric name", socks5_name("127.1", socks), socks5_refused, "127.1:" + std::to_string(socks)},
      {"a bracketed IPv6 name", socks5_name("[::1]", http), socks5_refused, "[::1]:" + std::to_string(http)},
      {"socks4", bytes({4, 1}) + be16(socks) + bytes({127, 0, 0, 1, 0}), socks4_refused(socks, {127, 0, 0, 1}),
       "127.0.0.1:" + std::to_string(socks)},
      {"socks4a localhost", bytes({4, 1}) + be16(http) + bytes({0, 0, 0, 1, 0}) + "localhost\0"s,
       socks4_refused(http, {0, 0, 0, 1}), "localhost:" + std::to_string(http)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = connect_loopback(socks);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, c.request));
    EXPECT_EQ(read_n(fd, c.reply.size()), c.reply);
    std::string how;
    EXPECT_EQ(read_to_end(fd, &how), "");
    EXPECT_EQ(how, "reset");
    ::close(fd);
    EXPECT_TRUE(proxy.wait_log("[WARN] [SOCKS] 握手失败: 拒绝连接到本机代理自身的监听地址: " + c.destination))
        << "waited for the refusal's log line";
  }
  EXPECT_TRUE(proxy.sessions().empty());

  // The boundary: the same loopback address on a port that is not a proxy's is granted, and a
  // name is not looked up before the reply.
  for (const std::string& request : {socks5_ip(ip("127.0.0.1"), 9), socks5_name("a.test", 9)}) {
    int fd = connect_loopback(socks);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, request));
    EXPECT_EQ(read_n(fd, 12), bytes({5, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
    ::close(fd);
  }
}

// A name that only resolves to a proxy's address passes the handshake (names are not looked
// up before the reply), and the direct dial refuses it: the client sees the close, and the
// engine never connects to itself.
TEST(SocksProxy, ANameThatResolvesToTheProxyIsNotDialled) {
  ProxyHarness proxy;
  int fd = connect_loopback(proxy.socks_port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, socks5_name("a.test", proxy.socks_port())));
  EXPECT_EQ(read_n(fd, 12), bytes({5, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
  std::string how;
  EXPECT_EQ(read_to_end(fd, &how), "");
  ::close(fd);
  EXPECT_TRUE(proxy.wait_log("拒绝连接到本机代理自身的监听地址: a.test:" + std::to_string(proxy.socks_port())))
      << "waited for the direct dial's refusal";
  EXPECT_FALSE(proxy.log().contains("connected in")) << "the dial reached a proxy";
}

// A name is whatever a local program sends: one with a line feed or an escape sequence is
// refused like any name holding a control character, and shows up escaped in the one line
// that names it, forging no line of its own.
TEST(SocksProxy, NamesWithControlCharactersAreRefusedAndLoggedEscaped) {
  ProxyHarness proxy;
  const std::string name = "evil\n[WARN] forged\x1b[2J";
  int fd = connect_loopback(proxy.socks_port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, bytes({5, 1, 0, 5, 1, 0, 3, static_cast<int>(name.size())}) + name +
                               be16(80)));
  EXPECT_EQ(read_n(fd, 12), bytes({5, 0, 5, 1, 0, 1, 0, 0, 0, 0, 0, 0}));
  std::string how;
  (void)read_to_end(fd, &how);
  ::close(fd);
  EXPECT_TRUE(proxy.wait_log("[SOCKS] 握手失败: 域名含有控制字符: evil\\n[WARN] forged\\x1b[2J"));
  for (const std::string& text : proxy.log().texts()) {
    EXPECT_EQ(text.find_first_of("\n\x1b"), std::string::npos) << text;
    EXPECT_NE(text.rfind("[WARN] forged", 0), 0u) << text;
  }
  EXPECT_TRUE(proxy.sessions().empty());
}

// A client that gives up while it waits in the backlog ends its own connection, never the
// listener: the accept still hands it over (the handshake then fails on it), and the next
// client is accepted.
TEST(TcpListenerAccept, AClientResetBeforeItsAcceptIsNoListenerFailure) {
  vorn::async::CurrentThreadRuntime rt;
  IoResult<TcpListener> listener =
      TcpListener::bind(rt.executor(), SocketAddr(asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE(listener);
  const std::uint16_t port = listener->local_addr().port;

  int gone = connect_loopback(port);
  ASSERT_GE(gone, 0);
  sockaddr_in gone_addr{};
  socklen_t len = sizeof gone_addr;
  ASSERT_EQ(::getsockname(gone, reinterpret_cast<sockaddr*>(&gone_addr), &len), 0);
  const ::linger zero{1, 0};
  ASSERT_EQ(::setsockopt(gone, SOL_SOCKET, SO_LINGER, &zero, sizeof zero), 0);
  ::close(gone);  // a reset, before the listener accepted it
  int stays = connect_loopback(port);
  ASSERT_GE(stays, 0);

  IoResult<TcpListener::Accepted> first = rt.block_on(listener->accept());
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first->peer.port, ntohs(gone_addr.sin_port));
  IoResult<TcpListener::Accepted> second = rt.block_on(listener->accept());
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_NE(second->peer.port, first->peer.port);
  ::close(stays);
}

TEST(SocksProxy, ListenerLogsItsStartAndShutdown) {
  ProxyHarness proxy;
  const std::string at = "127.0.0.1:" + std::to_string(proxy.socks_port());
  proxy.stop();
  auto texts = proxy.log().texts();
  auto has = [&](const std::string& t) {
    return std::find(texts.begin(), texts.end(), t) != texts.end();
  };
  EXPECT_TRUE(has("[INFO] [SOCKS] 正在监听 " + at));
  EXPECT_TRUE(has("[INFO] [SOCKS] 收到 shutdown 信号，停止监听 " + at));
  EXPECT_TRUE(has("[INFO] [SOCKS] 监听器已退出 " + at));
  EXPECT_EQ(connect_loopback(proxy.socks_port()), -1);
}

}  // namespace
}  // namespace brimlet
