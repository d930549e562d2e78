/*
 * Tests the HTTP proxy inbound at two levels. First come its pure text helpers: log sanitizing,
 * first-payload descriptions, CONNECT and absolute-URI target parsing, head rewriting and request
 * body framing. Then the running proxy is driven through ProxyHarness by curl, ncat or raw
 * loopback sockets, against local origin and echo servers. The end-to-end tests compare byte-exact
 * bodies, the head the origin receives, the sessions the harness records, and the WARN lines for
 * refused or malformed requests. Raw-socket tests read to the end and check how the read ended
 * (eof, reset, timeout) to tell a clean close from a reset.
 */
#include "brimlet/proxy/http_connect.h"

#include <gtest/gtest.h>

#include <string>

#include "entry/proxy_harness.h"
#include "entry/servers.h"

namespace brimlet {
namespace {

using namespace brimlet::testing;
using namespace std::string_literals;

// Builds Bytes from the string's data pointer and size, so embedded NUL and high bytes reach the
// parsers unchanged.
Bytes as_bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Control characters become dots, and a multi-byte character becomes a single dot. Text longer
// than 96 characters is cut to 96 plus "...", while exactly 96 is kept whole.
TEST(HttpProxyText, SanitizeForLog) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", "<empty>"},
      {"GET /\tx", "GET /.x"},
      {std::string(100, 'a'), std::string(96, 'a') + "..."},
      {std::string(96, 'a'), std::string(96, 'a')},
      {"h\xC3\xA9llo\r\n", "h.llo.."},  // one character, one dot
  };
  for (const Case& c : cases) EXPECT_EQ(sanitize_for_log(c.in), c.out) << c.in;
}

// Each description gives a protocol guess, the length, at most the first 8 bytes in hex, and an
// ASCII view with non-printables as dots. The ASCII view stops at 24 characters: the 46-byte GET
// case shows "GET " plus 20 characters. "GETX" is unknown, so a method needs its following space,
// and a single leading byte is not enough for the TLS guess.
TEST(HttpProxyText, DescribeInitialPayload) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", "对端未发送数据"},
      {std::string("\x04\x01\x00\x50", 4), "疑似 SOCKS4/SOCKS4a, 首包=4B, hex=[04 01 00 50], ascii='...P'"},
      {"\x16\x03\x01", "疑似 TLS ClientHello, 首包=3B, hex=[16 03 01], ascii='...'"},
      {"\x16", "未知协议, 首包=1B, hex=[16], ascii='.'"},
      {"PRI * HTTP/2.0\r\n", "疑似 HTTP 代理请求, 首包=16B, hex=[50 52 49 20 2A 20 48 54], "
                             "ascii='PRI * HTTP/2.0..'"},
      {"GET http://example.com/very/long/path HTTP/1.1",
       "疑似 HTTP 代理请求, 首包=46B, hex=[47 45 54 20 68 74 74 70], ascii='GET http://example.com/v'"},
      {"GETX", "未知协议, 首包=4B, hex=[47 45 54 58], ascii='GETX'"},
  };
  for (const Case& c : cases) EXPECT_EQ(describe_initial_payload(as_bytes(c.in)), c.out);
}

// A CONNECT target needs host:port with a numeric port of at most 65535. Brackets produce an Ip
// only around an IPv6 address; any other bracketed text stays a domain. A name over 255 bytes
// fails with its own message. Control characters such as NUL or DEL are refused: the message shows
// the raw name, while the logged target shows dots.
TEST(HttpProxyText, Targets) {
  struct Connect {
    std::string target;
    std::string result;  // destination or error text
  } connects[] = {
      {"example.com:443", "Domain(\"example.com\", 443)"},
      {"10.0.0.1:22", "Ip(10.0.0.1:22)"},
      {"[2001:db8::1]:443", "Ip([2001:db8::1]:443)"},
      {"[10.0.0.1]:443", "Domain(\"[10.0.0.1]\", 443)"},  // brackets hold only IPv6
      {"[name]:443", "Domain(\"[name]\", 443)"},
      {"example.com",
       "[HTTP代理] CONNECT 目标无效, target='example.com': invalid CONNECT target: example.com"},
      {"example.com:http", "[HTTP代理] CONNECT 目标无效, target='example.com:http': invalid port: http"},
      {"example.com:65536",
       "[HTTP代理] CONNECT 目标无效, target='example.com:65536': invalid port: 65536"},
      {std::string(256, 'a') + ":443", "domain too long"},
      {"localhost\0.example:443"s,
       "[HTTP代理] CONNECT 目标无效, target='localhost..example:443': 域名含有控制字符: localhost\0.example"s},
      {"a\x7f:443", "[HTTP代理] CONNECT 目标无效, target='a.:443': 域名含有控制字符: a\x7f"},
  };
  // Every failure except the over-long name must be of kind kInvalidData; the kind of the length
  // error is not pinned here.
  for (const Connect& c : connects) {
    IoResult<SocksAddr> r = parse_connect_target(c.target);
    EXPECT_EQ(r ? r->debug_string() : r.error().message(), c.result) << c.target;
    if (!r && c.result != "domain too long") {
      EXPECT_EQ(r.error().kind(), IoErrorKind::kInvalidData);
    }
  }

  // For absolute URIs, the scheme matches in any case, and the port defaults to 80 and the path to
  // "/". The host is kept as written and stays a Domain even when it is an IPv4 address; brackets
  // around an IPv6 host are removed.
  struct Plain {
    std::string target;
    std::string destination;
    std::string path;
  } plains[] = {
      {"http://example.com/a?b", "Domain(\"example.com\", 80)", "/a?b"},
      {"http://example.com:8080", "Domain(\"example.com\", 8080)", "/"},
      {"http://10.0.0.1:81/x", "Domain(\"10.0.0.1\", 81)", "/x"},
      {"http://example.com:bad/x", "Domain(\"example.com\", 80)", "/x"},
      // The scheme in any case; the host as written.
      {"HTTP://example.com/", "Domain(\"example.com\", 80)", "/"},
      {"HtTp://Example.COM:8080/A", "Domain(\"Example.COM\", 8080)", "/A"},
      {"HTTP://[2001:DB8::1]/", "Domain(\"2001:DB8::1\", 80)", "/"},
      {"https://example.com/", "Domain(\"https\", 80)", "//example.com/"},
      {"http://[2001:db8::1]:8080/x", "Domain(\"2001:db8::1\", 8080)", "/x"},
      {"http://[::1]/", "Domain(\"::1\", 80)", "/"},
  };
  for (const Plain& p : plains) {
    IoResult<PlainTarget> r = parse_plain_target(p.target);
    ASSERT_TRUE(r) << p.target;
    EXPECT_EQ(r->destination.debug_string(), p.destination) << p.target;
    EXPECT_EQ(r->path, p.path) << p.target;
  }
  // The 255-byte name limit applies to plain targets as well.
  EXPECT_EQ(parse_plain_target("http://" + std::string(256, 'a') + "/").error().message(),
            "domain too long");
  // Control characters anywhere in the host are refused, including an escape sequence; if one is
  // parsed anyway, ASSERT_FALSE prints the destination it got.
  for (const std::string& target : {"http://localhost\0.example/"s, "http://a\x1b[2J:81/"s, "HTTP://\x01/"s}) {
    IoResult<PlainTarget> r = parse_plain_target(target);
    ASSERT_FALSE(r) << r->destination.debug_string();
    EXPECT_TRUE(r.error().message().starts_with("域名含有控制字符: ")) << r.error().message();
  }
}

TEST(HttpProxyText, RewrittenHeadIsOriginFormAndClosesTheConnection) {
  RequestLine line{"GET", "http://example.com/a?b", "HTTP/1.1"};
  // The rewrite replaces the absolute URI with the path, drops Proxy-Connection and any Connection
  // header whatever its case, keeps the other headers in order, and ends the head with Connection:
  // close.
  EXPECT_EQ(rewrite_request_head(line, "/a?b",
                                 {"Host: example.com\r\n", "Proxy-Connection: keep-alive\r\n",
                                  "connection: keep-alive\r\n", "Accept: */*\r\n"}),
            "GET /a?b HTTP/1.1\r\nHost: example.com\r\nAccept: */*\r\nConnection: close\r\n\r\n");
  // Fewer than three parts fail. Runs of spaces or tabs separate the parts, and anything after the
  // version is ignored.
  EXPECT_FALSE(split_request_line("GARBAGE"));
  EXPECT_FALSE(split_request_line("GET  /"));
  auto parts = split_request_line("  GET\t/x  HTTP/1.0 extra");
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->method, "GET");
  EXPECT_EQ(parts->target, "/x");
  EXPECT_EQ(parts->version, "HTTP/1.0");
}

// Where a request ends, whole and byte by byte: what follows its end is not taken.
TEST(HttpProxyText, RequestBodyEnds) {
  // Repeated equal lengths in one header count as one length, while conflicting lengths leave the
  // framing unknown. Chunked wins over Content-Length only as the last coding, and chunk
  // extensions and trailers belong to the body. In the incomplete cases the body is the whole
  // stream, because the tracker passes everything through.
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    std::string body;  // the request's own bytes after its head
    std::string rest;  // what the client sends after them
    bool complete;     // false: the framing is passed through to the end
  } cases[] = {
      {"no body", {"Host: a\r\n"}, "", "GET / HTTP/1.1\r\n", true},
      {"length", {"Content-Length: 5\r\n"}, "hello", "GET /", true},
      {"equal lengths", {"content-length: 3, 3\r\n"}, "abc", "def", true},
      {"conflicting lengths", {"Content-Length: 3\r\n", "Content-Length: 4\r\n"}, "abcdef", "",
       false},
      {"chunked", {"Transfer-Encoding: chunked\r\n"},
       "5;ext=1\r\nhello\r\n10\r\n0123456789abcdef\r\n0\r\n\r\n", "GET /", true},
      {"chunked with trailers", {"Transfer-Encoding: gzip, chunked\r\n"},
       "1\r\nx\r\n0\r\nA: b\r\n\r\n", "NEXT", true},
      {"chunked beats length", {"Content-Length: 1\r\n", "Transfer-Encoding: chunked\r\n"},
       "0\r\n\r\n", "X", true},
      {"bad chunk size", {"Transfer-Encoding: chunked\r\n"}, "zz\r\nmore", "", false},
      {"other coding", {"Transfer-Encoding: gzip\r\n"}, "abc", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string stream = c.body + c.rest;
    RequestBodyTracker whole = RequestBodyTracker::for_headers(c.headers);
    // take returns how many of the given bytes belong to the request, so a whole stream must yield
    // exactly the body's length and leave the rest untaken.
    EXPECT_EQ(whole.take(as_bytes(stream)), c.body.size());
    RequestBodyTracker bytewise = RequestBodyTracker::for_headers(c.headers);
    std::size_t taken = 0;
    // One byte per call checks that the tracker keeps its place across calls, for example inside a
    // chunk size line split between reads.
    for (char ch : stream) taken += bytewise.take(as_bytes(std::string_view(&ch, 1)));
    EXPECT_EQ(taken, c.body.size());
    EXPECT_EQ(bytewise.complete(), c.complete);
  }
}

// Sends a 300 KiB random body through the plain path and through CONNECT (curl's -p tunnels).
// Either way the origin sees an origin-form request line without Proxy-Connection. Each fetch adds
// one session on the http-proxy inbound, recorded with the name rather than an address.
TEST(HttpProxy, CurlFetchesByteExactPlainAndThroughConnect) {
  ProxyHarness proxy;
  const std::string body = random_body(300 * 1024);
  HttpOrigin origin(body);
  const std::string url = "http://origin.test:" + std::to_string(origin.port()) + "/file?q=1";
  const std::string via = " -x http://127.0.0.1:" + std::to_string(proxy.http_port());
  struct Case {
    const char* name;
    std::string flags;
    std::string head;  // the request line the origin sees
  } cases[] = {
      {"plain", via, "GET /file?q=1 HTTP/1.1\r\n"},
      {"connect", via + " -p", "GET /file?q=1 HTTP/1.1\r\n"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // Each case writes its own output file, so a file left by the first fetch cannot satisfy the
    // second.
    auto out = scratch_dir() / ("http-" + std::to_string(i));
    ASSERT_EQ(run_command("curl -sS --max-time 60" + c.flags + " -o '" + out.string() + "' '" +
                          url + "'"),
              0);
    EXPECT_EQ(read_file(out), body);
    // wait_requests and sessions() count everything so far, hence i + 1.
    ASSERT_TRUE(origin.wait_requests(i + 1));
    const std::string request = origin.requests()[i];
    EXPECT_TRUE(request.starts_with(c.head)) << request;
    EXPECT_EQ(request.find("Proxy-Connection"), std::string::npos) << request;
    ASSERT_EQ(proxy.sessions().size(), i + 1);
    const Session s = proxy.sessions().back();
    EXPECT_EQ(s.inbound_tag, "http-proxy");
    EXPECT_EQ(s.destination.debug_string(),
              "Domain(\"origin.test\", " + std::to_string(origin.port()) + ")");
  }
  // Checked on the first, plain request, whose head the proxy rewrites.
  EXPECT_NE(origin.requests()[0].find("\r\nConnection: close\r\n"), std::string::npos);
}

// An origin named by its IPv6 address in brackets is reached both ways.
TEST(HttpProxy, CurlReachesAnIpv6LiteralPlainAndThroughConnect) {
  ProxyHarness proxy;
  HttpOrigin origin("from ::1", /*v6=*/true);
  // Needs a listener on ::1; hosts without IPv6 loopback skip the test.
  if (!origin.listening()) GTEST_SKIP() << "no IPv6 loopback here";
  const std::string port = std::to_string(origin.port());
  struct Case {
    const char* flags;
    std::string destination;
  } cases[] = {
      {"", "Domain(\"::1\", " + port + ")"},
      {" -p", "Ip([::1]:" + port + ")"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.destination);
    auto out = scratch_dir() / ("v6-" + std::to_string(i));
    // -g stops curl treating the brackets as a glob. The plain path records the host without
    // brackets as a Domain, while CONNECT parses it into an Ip, as the two target parsers above
    // do.
    ASSERT_EQ(run_command("curl -sS -g --max-time 60 -x http://127.0.0.1:" +
                          std::to_string(proxy.http_port()) + c.flags + " -o '" + out.string() +
                          "' 'http://[::1]:" + port + "/'"),
              0);
    EXPECT_EQ(read_file(out), "from ::1");
    ASSERT_EQ(proxy.sessions().size(), i + 1);
    EXPECT_EQ(proxy.sessions().back().destination.debug_string(), c.destination);
  }
}

// A chunked upload passes through the plain path whole, and the connection ends with it.
TEST(HttpProxy, CurlPostsAChunkedBodyByteExact) {
  ProxyHarness proxy;
  HttpOrigin origin("unused");
  const std::string upload = random_body(100 * 1024, 3);
  auto in = scratch_dir() / "upload";
  auto out = scratch_dir() / "echoed";
  write_file(in, upload);
  ASSERT_EQ(run_command("curl -sS --max-time 60 -x http://127.0.0.1:" +
                        std::to_string(proxy.http_port()) +
                        " -H 'Transfer-Encoding: chunked' --data-binary @'" + in.string() +
                        "' -o '" + out.string() + "' http://origin.test:" +
                        std::to_string(origin.port()) + "/up"),
            0);
  // What curl gets back, and the body part of the origin's recorded request, must both equal the
  // 100 KiB upload byte for byte.
  EXPECT_EQ(read_file(out), upload);
  ASSERT_TRUE(origin.wait_requests(1));
  EXPECT_EQ(HttpOrigin::split(origin.requests()[0]).second, upload);
}

TEST(HttpProxy, NcatConnectEchoesByteExact) {
  ProxyHarness proxy;
  EchoServer echo;
  const std::string data = random_body(200 * 1024, 9);
  auto in = scratch_dir() / "ncat-in";
  auto out = scratch_dir() / "ncat-out";
  write_file(in, data);
  // ncat tunnels with CONNECT to an IP literal, so the session's destination is an Ip and not a
  // Domain.
  ASSERT_EQ(run_command("ncat --proxy 127.0.0.1:" + std::to_string(proxy.http_port()) +
                        " --proxy-type http 127.0.0.1 " + std::to_string(echo.port()) + " < '" +
                        in.string() + "' > '" + out.string() + "'"),
            0);
  EXPECT_EQ(read_file(out), data);
  ASSERT_EQ(proxy.sessions().size(), 1u);
  EXPECT_EQ(proxy.sessions()[0].destination.debug_string(),
            "Ip(127.0.0.1:" + std::to_string(echo.port()) + ")");
}

// A client that keeps its proxy connection alive and asks for another host on it: the first
// host gets exactly one request, the second nothing, and the client sees the close after the
// first answer.
TEST(HttpProxy, AKeptAliveRequestForAnotherHostNeverReachesTheFirst) {
  ProxyHarness proxy;
  HttpOrigin a("from a");
  HttpOrigin b("from b");
  const std::string pa = std::to_string(a.port());
  const std::string pb = std::to_string(b.port());
  int fd = connect_loopback(proxy.http_port());
  ASSERT_GE(fd, 0);
  // Two requests in one write: a POST with a 4-byte body for a, then a GET for b. The body tracker
  // must stop after those 4 bytes, so the GET is neither forwarded to a nor handled after a's
  // answer.
  ASSERT_TRUE(send_all(fd,
                       "POST http://a.test:" + pa + "/one HTTP/1.1\r\nHost: a.test:" + pa +
                           "\r\nProxy-Connection: keep-alive\r\nContent-Length: 4\r\n\r\nbody"
                           "GET http://b.test:" + pb + "/two HTTP/1.1\r\nHost: b.test:" + pb +
                           "\r\n\r\n"));
  std::string how;
  // read_to_end reports in how the way the stream ended; "eof" means the proxy closed cleanly
  // instead of resetting.
  const std::string answer = read_to_end(fd, &how);
  ::close(fd);
  EXPECT_EQ(how, "eof");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nbody")) << answer;
  ASSERT_EQ(a.requests().size(), 1u);
  EXPECT_EQ(a.requests()[0], "POST /one HTTP/1.1\r\nHost: a.test:" + pa +
                                 "\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbody");
  // b never even accepted a connection, and only one session was opened.
  EXPECT_EQ(b.connections(), 0u);
  EXPECT_EQ(proxy.sessions().size(), 1u);
}

// A URI's scheme is case-insensitive: a request whose scheme is written in capitals, as a
// client may send it, reaches the same origin with the same origin-form head as the
// lower-case one.
TEST(HttpProxy, ASchemeInCapitalsIsForwardedLikeTheLowerCaseOne) {
  ProxyHarness proxy;
  HttpOrigin origin("body");
  const std::string port = std::to_string(origin.port());
  const std::string forms[] = {"http://127.0.0.1:", "HTTP://127.0.0.1:", "hTtP://127.0.0.1:"};
  for (std::size_t i = 0; i < std::size(forms); ++i) {
    SCOPED_TRACE(forms[i]);
    // A fresh connection for each spelling, since the proxy closes after each answer.
    int fd = connect_loopback(proxy.http_port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, "GET " + forms[i] + port + "/p HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    std::string how;
    const std::string answer = read_to_end(fd, &how);
    ::close(fd);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    ASSERT_TRUE(origin.wait_requests(i + 1)) << "waited for the origin to get the request";
    EXPECT_TRUE(origin.requests()[i].starts_with("GET /p HTTP/1.1\r\nHost: 127.0.0.1\r\n")) << origin.requests()[i];
  }
  ASSERT_EQ(proxy.sessions().size(), std::size(forms));
  for (const Session& s : proxy.sessions()) {
    EXPECT_EQ(s.destination.debug_string(), "Domain(\"127.0.0.1\", " + port + ")");
  }
}

TEST(HttpProxy, ConnectRepliesExactlyAndKeepsBytesThatCameWithTheHead) {
  ProxyHarness proxy;
  EchoServer echo;
  int fd = connect_loopback(proxy.http_port());
  ASSERT_GE(fd, 0);
  // Lower-case "connect" is accepted. The bytes after the blank line must reach the target and
  // come back through the echo after the exact 200 reply.
  ASSERT_TRUE(send_all(fd, "connect 127.0.0.1:" + std::to_string(echo.port()) +
                               " HTTP/1.1\r\nHost: x\r\nUser-Agent: t\r\n\r\nearly bytes"));
  const std::string reply = "HTTP/1.1 200 Connection Established\r\n\r\n";
  EXPECT_EQ(read_n(fd, reply.size()), reply);
  EXPECT_EQ(read_n(fd, 11), "early bytes");
  ::shutdown(fd, SHUT_WR);
  std::string how;
  EXPECT_EQ(read_to_end(fd, &how), "");
  EXPECT_EQ(how, "eof");
  ::close(fd);
  ASSERT_EQ(proxy.sessions().size(), 1u);
  EXPECT_EQ(proxy.sessions()[0].destination.debug_string(),
            "Ip(127.0.0.1:" + std::to_string(echo.port()) + ")");
}

// A head that never ends is refused once it passes 256 KiB, whether as one endless line or
// as endless header lines; a large head below that passes whole.
TEST(HttpProxy, AHeadPast256KiBIsRefused) {
  ProxyHarness proxy;
  HttpOrigin origin("ok");
  const std::string port = std::to_string(origin.port());
  // A 200 KiB cookie, below the bound, must reach the origin whole before the two endless cases
  // run.
  const std::string cookie = "Cookie: " + std::string(200 * 1024, 'c') + "\r\n";
  int fd = connect_loopback(proxy.http_port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, "GET http://origin.test:" + port + "/ HTTP/1.1\r\nHost: origin.test:" +
                               port + "\r\n" + cookie + "\r\n"));
  std::string how;
  EXPECT_TRUE(read_to_end(fd, &how).ends_with("\r\n\r\nok"));
  EXPECT_EQ(how, "eof");
  ::close(fd);
  ASSERT_TRUE(origin.wait_requests(1));
  EXPECT_NE(origin.requests()[0].find(cookie), std::string::npos);

  // The request-line case's error carries a first-payload description, while the header-line case
  // logs only the bare message.
  struct Case {
    const char* name;
    std::string start;  // then the same line or header line again and again
    std::string again;
    std::string error;
  } cases[] = {
      {"endless request line", "GET http://origin.test/", std::string(4096, 'a'),
       "[HTTP代理] 读取请求行失败: request head too large, 疑似 HTTP 代理请求, 首包=32B, "
       "hex=[47 45 54 20 68 74 74 70], ascii='GET http://origin.test/a'"},
      {"endless header lines", "GET http://origin.test/ HTTP/1.1\r\n",
       "X-Filler: " + std::string(1000, 'f') + "\r\n", "request head too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fd = connect_loopback(proxy.http_port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, c.start));
    // The proxy stops reading at its bound and resets the connection; a send that meets the
    // reset takes its error, so the client may see a reset or only the end.
    for (std::size_t sent = 0; sent < 4 * 1024 * 1024 && send_all(fd, c.again); sent += c.again.size()) {
    }
    EXPECT_TRUE(proxy.wait_log("[WARN] [HTTP代理] 握手失败: " + c.error));
    // Either eof or a reset is accepted; only a timeout would mean the proxy kept waiting.
    EXPECT_EQ(read_to_end(fd, &how), "");
    EXPECT_NE(how, "timeout");
    ::close(fd);
  }
  EXPECT_EQ(proxy.sessions().size(), 1u);
}

// A request for one of the proxies' own listening addresses, through CONNECT or as a plain
// request, would make the engine connect to itself: it gets 403 and a logged refusal, and
// nothing is dialled. curl shows what a client makes of it.
TEST(HttpProxy, RequestsForTheProxiesOwnAddressesAreRefused) {
  ProxyHarness proxy;
  const std::string socks = std::to_string(proxy.socks_port());
  const std::string http = std::to_string(proxy.http_port());
  // The cases cover both listening ports, localhost in any case, IPv6 loopback, the unspecified
  // address and any 127.x address, through CONNECT and through plain GET and POST.
  struct Case {
    std::string request;
    std::string destination;  // as logged
  } cases[] = {
      {"CONNECT 127.0.0.1:" + http + " HTTP/1.1\r\nHost: x\r\n\r\n", "127.0.0.1:" + http},
      {"CONNECT 127.0.0.1:" + socks + " HTTP/1.1\r\n\r\n", "127.0.0.1:" + socks},
      {"CONNECT localhost:" + http + " HTTP/1.1\r\n\r\n", "localhost:" + http},
      {"CONNECT [::1]:" + socks + " HTTP/1.1\r\n\r\n", "[::1]:" + socks},
      {"CONNECT 0.0.0.0:" + http + " HTTP/1.1\r\n\r\n", "0.0.0.0:" + http},
      {"GET http://127.0.0.1:" + http + "/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "127.0.0.1:" + http},
      {"GET http://LOCALHOST:" + socks + "/a HTTP/1.1\r\n\r\n", "LOCALHOST:" + socks},
      {"POST http://127.9.0.1:" + http + "/ HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi", "127.9.0.1:" + http},
  };
  const std::string forbidden = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    int fd = connect_loopback(proxy.http_port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, c.request));
    // Each refusal is exactly this 403 with an empty body, followed by the close.
    EXPECT_EQ(read_n(fd, forbidden.size()), forbidden);
    std::string how;
    EXPECT_EQ(read_to_end(fd, &how), "");
    ::close(fd);
    EXPECT_TRUE(proxy.wait_log("[WARN] [HTTP代理] 握手失败: 拒绝连接到本机代理自身的监听地址: " + c.destination))
        << "waited for the refusal's log line";
  }
  // No session means nothing was dialled for any refused request.
  EXPECT_TRUE(proxy.sessions().empty());

  const auto out = scratch_dir() / "own-address";
  // The command ends in "; true", so its status is always 0 and only the codes curl writes are
  // judged. The https URL makes curl use CONNECT.
  for (const std::string& url : {"http://127.0.0.1:" + socks + "/", "https://localhost:" + http + "/"}) {
    SCOPED_TRACE(url);
    ASSERT_EQ(run_command("curl -sS --max-time 60 -o /dev/null -w '%{http_code} %{http_connect}' -x http://127.0.0.1:" + http +
                          " " + url + " > '" + out.string() + "' 2>/dev/null; true"),
              0);
    // A plain request sees the status as the response's, a refused tunnel as the proxy's.
    const std::string codes = read_file(out);
    EXPECT_NE(codes.find("403"), std::string::npos) << codes;
  }
  EXPECT_TRUE(proxy.sessions().empty());
}

TEST(HttpProxy, MalformedRequestsAreLoggedAndReset) {
  ProxyHarness proxy;
  // Each malformed case must end in a reset with nothing read and one logged handshake failure. A
  // NUL shows as \0 in the message and as a dot in the target. Cases with then_close end the
  // sending side mid-line, so the proxy meets the end of a cut-off head.
  struct Case {
    std::string request;
    std::string error;
    bool then_close = false;  // the client ends its sending side after the request
  } cases[] = {
      {"GARBAGE\r\n",
       "[HTTP代理] 请求行格式错误, request_line='GARBAGE' (7B), 未知协议, 首包=9B, "
       "hex=[47 41 52 42 41 47 45 0D], ascii='GARBAGE..'"},
      {"CONNECT example.com HTTP/1.1\r\nHost: x\r\n\r\n",
       "[HTTP代理] CONNECT 目标无效, target='example.com': invalid CONNECT target: example.com"},
      // A name with a NUL would be judged whole and dialled cut short ("localhost").
      {"CONNECT localhost\0.a.test:80 HTTP/1.1\r\n\r\n"s,
       "[HTTP代理] CONNECT 目标无效, target='localhost..a.test:80': 域名含有控制字符: localhost\\0.a.test"},
      {"GET http://localhost\0.a.test:80/ HTTP/1.1\r\n\r\n"s, "域名含有控制字符: localhost\\0.a.test"},
      {"GET http://example.com/\xFF HTTP/1.1\r\n",
       "[HTTP代理] 读取请求行失败: stream did not contain valid UTF-8, 疑似 HTTP 代理请求, "
       "首包=32B, hex=[47 45 54 20 68 74 74 70], ascii='GET http://example.com/.'"},
      // A head cut inside a header line is not completed with our own lines and sent on.
      {"GET http://origin.test/ HTTP/1.1\r\nHost: origin.test\r\nX: abc",
       "request head ended in the middle of a line", true},
      {"GET http://origin.test/ HTTP/1.1",
       "[HTTP代理] 读取请求行失败: request head ended in the middle of a line, 疑似 HTTP 代理请求, "
       "首包=32B, hex=[47 45 54 20 68 74 74 70], ascii='GET http://origin.test/ '",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    int fd = connect_loopback(proxy.http_port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, c.request));
    if (c.then_close) ::shutdown(fd, SHUT_WR);
    std::string how;
    EXPECT_EQ(read_to_end(fd, &how), "");
    EXPECT_EQ(how, "reset");
    ::close(fd);
    EXPECT_TRUE(proxy.wait_log("[WARN] [HTTP代理] 握手失败: " + c.error));
  }
  // A client that leaves without a word is no failure.
  ::close(connect_loopback(proxy.http_port()));
  // Stopping first makes the log final, including the listener's exit line checked below.
  proxy.stop();
  std::size_t failures = 0;
  // Exactly one failure line per case: the client that connected and left at once added none.
  for (const std::string& t : proxy.log().texts()) failures += t.find("握手失败") != std::string::npos;
  EXPECT_EQ(failures, std::size(cases));
  EXPECT_TRUE(proxy.sessions().empty());
  EXPECT_TRUE(proxy.log().contains("[INFO] [HTTP代理] 监听器已退出 127.0.0.1:" +
                                   std::to_string(proxy.http_port())));
}

}  // namespace
}  // namespace brimlet
