/*
 * Tests how a connection's first client bytes are inspected: TLS server name extraction, HTTP Host
 * detection, lossy UTF-8 decoding, and the port and settings checks that decide whether to sniff
 * at all. sniff_destination reads client data, may rewrite the session destination, and returns a
 * stream that replays the consumed bytes. ScriptedStream fakes the client with queued reads,
 * errors or a read that never finishes. sniff_and_read runs the sniff as a coroutine under
 * testing::run and reads back through the returned stream in 7-byte pieces, so each case can check
 * both the new destination and that no byte was lost.
 */
#include "brimlet/sniff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <string>
#include <variant>

#include "support/client_hello.h"
#include "support/coro.h"

namespace brimlet {
namespace {

using namespace std::chrono_literals;
using Data = std::vector<std::uint8_t>;

Data bytes(std::string_view s) { return Data(s.begin(), s.end()); }
Data example_hello() {
  return Data(std::begin(testing::client_hello_example_com),
              std::end(testing::client_hello_example_com));
}
Data no_sni_hello() {
  return Data(std::begin(testing::client_hello_no_sni), std::end(testing::client_hello_no_sni));
}

// A minimal ClientHello record around one server-name extension body.
Data hello_with_sni(const Data& sni_body) {
  Data body = {0x03, 0x03};
  body.insert(body.end(), 32, 0xAB);                    // random
  body.insert(body.end(), {0x00, 0x00, 0x02, 0x13, 0x01, 0x01, 0x00});  // sid, suites, comp
  Data ext = {0x00, 0x00, static_cast<std::uint8_t>(sni_body.size() >> 8),
              static_cast<std::uint8_t>(sni_body.size())};
  ext.insert(ext.end(), sni_body.begin(), sni_body.end());
  body.push_back(static_cast<std::uint8_t>(ext.size() >> 8));
  body.push_back(static_cast<std::uint8_t>(ext.size()));
  body.insert(body.end(), ext.begin(), ext.end());
  Data hs = {0x01, 0x00, static_cast<std::uint8_t>(body.size() >> 8),
             static_cast<std::uint8_t>(body.size())};
  hs.insert(hs.end(), body.begin(), body.end());
  Data rec = {0x16, 0x03, 0x01, static_cast<std::uint8_t>(hs.size() >> 8),
              static_cast<std::uint8_t>(hs.size())};
  rec.insert(rec.end(), hs.begin(), hs.end());
  return rec;
}

Data sni_body(std::uint8_t name_type, const Data& name) {
  // List length = 3 + name length, covering the type byte and the two-byte name length. For
  // "a.test" (6 bytes) the list length is 9 and the body is 11 bytes.
  const std::size_t entry = 3 + name.size();
  Data b(5 + name.size());
  b[0] = static_cast<std::uint8_t>(entry >> 8);
  b[1] = static_cast<std::uint8_t>(entry);
  b[2] = name_type;
  b[3] = static_cast<std::uint8_t>(name.size() >> 8);
  b[4] = static_cast<std::uint8_t>(name.size());
  std::copy(name.begin(), name.end(), b.begin() + 5);
  return b;
}

// The cases show kName when a name is found and kNotTls when the bytes cannot start a ClientHello.
// A name type other than 0 also gives kNotTls. Short, truncated or name-less input gives
// kIncomplete, and so do a name longer than its extension and an empty extension. Invalid UTF-8 in
// the name becomes a replacement character.
TEST(TlsSniff, AnswersNameNotTlsOrIncomplete) {
  using S = TlsSniff::Status;
  const Data hello = example_hello();
  struct Case {
    std::string what;
    Data data;
    S status;
    std::string name;
  } cases[] = {
      {"captured hello", hello, S::kName, "example.com"},
      {"first 3 bytes", Data(hello.begin(), hello.begin() + 3), S::kIncomplete, ""},
      {"record cut short", Data(hello.begin(), hello.end() - 1), S::kIncomplete, ""},
      {"hello without server name", no_sni_hello(), S::kIncomplete, ""},
      {"empty", {}, S::kIncomplete, ""},
      {"http", bytes("GET / HTTP/1.1\r\n"), S::kNotTls, ""},
      {"alert record", {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x28}, S::kNotTls, ""},
      {"tail of a hello", Data(hello.begin() + 3, hello.end()), S::kNotTls, ""},
      {"tiny record", {0x16, 0x03, 0x01, 0x00, 0x01, 0x01}, S::kIncomplete, ""},
      {"name type 1", hello_with_sni(sni_body(1, bytes("a.test"))), S::kNotTls, ""},
      {"invalid utf-8", hello_with_sni(sni_body(0, {'a', 0xFF, 'b'})), S::kName, "a\xEF\xBF\xBD" "b"},
      {"name longer than extension", hello_with_sni({0x00, 0x08, 0x00, 0x00, 0x09, 'a', 'b'}),
       S::kIncomplete, ""},
      {"empty extension", hello_with_sni({}), S::kIncomplete, ""},
  };
  for (const auto& c : cases) {
    TlsSniff r = sniff_tls_server_name(c.data);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.name, c.name) << c.what;
  }
}

// The first line must start with a request method, in any case. Host is found on a later line with
// a case-insensitive header name and a trimmed value. A value holding a colon, such as a port,
// yields no host.
TEST(HttpSniff, FindsAHostLineWithOneColon) {
  struct Case {
    std::string request;
    std::optional<std::string> host;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: example.com\r\n\r\n", "example.com"},
      {"GET / HTTP/1.1\r\nHost: example.com:8080\r\n\r\n", std::nullopt},
      {"get / HTTP/1.1\r\nUser-Agent: x\r\n\r\nHOST:  a.test \t\r\n", "a.test"},
      {"some target\r\nhost: b.test\r\n", "b.test"},  // "target" holds "get"
      {"HELLO / HTTP/1.1\r\nHost: c.test\r\n", std::nullopt},
      {"Host: d.test\r\n", std::nullopt},  // the first line is the request line
      {"POST /x HTTP/1.1\r\nX-Host: e.test\r\n", std::nullopt},
      {"", std::nullopt},
      {"\xFF\xFE", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sniff_http_host(bytes(c.request)), c.host) << c.request;
  }
}

// A truncated sequence is replaced once as a whole, while overlong and surrogate bytes are
// replaced one by one.
TEST(Utf8Lossy, ReplacesEachMaximalInvalidPart) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                      // truncated three-byte sequence
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},          // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(bytes(c.in)), c.out);
}

// TLS is sniffed on port 443 unless tls_all is set, and HTTP on any port when http_all is set.
// should_sniff is true when either is. A domain destination is never sniffed, even with default
// settings.
TEST(ShouldSniff, PortsAndSwitches) {
  Session s;
  s.destination = SocksAddr(asio::ip::make_address("93.184.216.34"), 8443);
  SniffSettings only_443{.tls = true, .tls_all = false, .http = true, .http_all = true};
  EXPECT_FALSE(should_sniff_tls(s, only_443));
  EXPECT_TRUE(should_sniff_http(s, only_443));
  EXPECT_TRUE(should_sniff(s, only_443));
  SniffSettings none{.tls = true, .tls_all = false, .http = true, .http_all = false};
  EXPECT_FALSE(should_sniff(s, none));
  s.destination = SocksAddr(asio::ip::make_address("93.184.216.34"), 443);
  EXPECT_TRUE(should_sniff(s, none));
  s.destination = SocksAddr::domain("example.com", 443);
  EXPECT_FALSE(should_sniff(s, SniffSettings{}));
}

// A client connection that hands out scripted reads: bytes, an error, or nothing ever.
class ScriptedStream final : public ProxyStream {
 public:
  // A step that never completes, so the sniffer must give up on its wait time.
  struct Hang {};
  using Step = std::variant<Data, IoError, Hang>;
  explicit ScriptedStream(std::deque<Step> steps) : steps_(std::move(steps)) {}

  asio::awaitable<IoResult<std::size_t>> read(MutableBytes buf) override {
    // Running out of steps also hangs, so reading past the script never returns end-of-stream.
    if (steps_.empty() || std::holds_alternative<Hang>(steps_.front())) {
      asio::steady_timer forever(co_await asio::this_coro::executor, 24h);
      co_await forever.async_wait(asio::use_awaitable);  // cancelled by the caller
      co_return std::size_t{0};
    }
    Step step = std::move(steps_.front());
    steps_.pop_front();
    if (auto* e = std::get_if<IoError>(&step)) co_return vorn::err(*e);
    Data& d = std::get<Data>(step);
    const std::size_t n = std::min(d.size(), buf.size());
    std::copy_n(d.begin(), n, buf.begin());
    // A step larger than the buffer is split, and the remainder goes back to the front so the next
    // read continues it.
    if (n < d.size()) steps_.push_front(Data(d.begin() + n, d.end()));
    co_return n;
  }
  asio::awaitable<IoResult<std::size_t>> write(Bytes data) override {
    written.insert(written.end(), data.begin(), data.end());
    co_return data.size();
  }
  asio::awaitable<IoResult<void>> flush() override { co_return IoResult<void>(); }
  asio::awaitable<IoResult<void>> shutdown() override { co_return IoResult<void>(); }

  // Collects every write so a test can inspect what went through.
  Data written;

 private:
  std::deque<Step> steps_;
};

struct Sniffed {
  SocksAddr destination;
  Data delivered;  // what the outbound reads from the wrapper, up to `expect` bytes
};

// expect bounds the read loop: reading past the scripted bytes would hang, so the loop stops once
// expect bytes arrive, or on an error or zero-length read.
asio::awaitable<Sniffed> sniff_and_read(std::deque<ScriptedStream::Step> steps, SocksAddr dst,
                                        std::size_t expect) {
  Session session;
  session.destination = dst;
  SniffSettings settings;
  // A short wait keeps the hanging and silent cases fast.
  settings.wait = 50ms;
  ProxyStreamPtr stream = co_await sniff_destination(
      std::make_unique<ScriptedStream>(std::move(steps)), session, settings);
  // Read after sniffing, so it holds any rewritten destination.
  Sniffed out{session.destination, {}};
  Data buf(7);  // small reads: the buffered bytes come out in pieces
  while (out.delivered.size() < expect) {
    auto n = co_await stream->read(buf);
    if (!n || *n == 0) break;
    out.delivered.insert(out.delivered.end(), buf.begin(), buf.begin() + *n);
  }
  co_return out;
}

// The cases show a name from one complete read replaces the destination and keeps the port. A
// hello split across reads, one without a name or with a 300-byte name leaves it unchanged. An
// address-literal name becomes an IP destination. In each case all bytes still reach the reader in
// order.
TEST(SniffDestination, ReplacesTheDestinationAndDeliversEveryByte) {
  const SocksAddr ip443(asio::ip::make_address("93.184.216.34"), 443);
  const SocksAddr ip80(asio::ip::make_address("93.184.216.34"), 80);
  const Data hello = example_hello();
  const Data head3(hello.begin(), hello.begin() + 3);
  const Data rest(hello.begin() + 3, hello.end());
  const Data get = bytes("GET / HTTP/1.1\r\nHost: example.org\r\n\r\n");
  Data long_sni = hello_with_sni(sni_body(0, Data(300, 'n')));
  struct Case {
    std::string what;
    std::deque<ScriptedStream::Step> steps;
    SocksAddr dst;
    SocksAddr expected;
    Data delivered;
  } cases[] = {
      {"hello in one read", {hello, bytes("more")}, ip443, SocksAddr::domain("example.com", 443),
       [&] { Data d = hello; d.insert(d.end(), {'m', 'o', 'r', 'e'}); return d; }()},
      {"hello split after 3 bytes", {head3, rest}, ip443, ip443, hello},
      {"hello without server name", {no_sni_hello()}, ip443, ip443, no_sni_hello()},
      {"http host", {get}, ip80, SocksAddr::domain("example.org", 80), get},
      {"server name too long", {long_sni}, ip443, ip443, long_sni},
      {"silent client", {}, ip443, ip443, {}},
      {"read error", {IoError::other("connection reset")}, ip443, ip443, {}},
      {"ip literal name", {hello_with_sni(sni_body(0, bytes("10.0.0.9")))}, ip443,
       SocksAddr(asio::ip::make_address("10.0.0.9"), 443),
       hello_with_sni(sni_body(0, bytes("10.0.0.9")))},
  };
  for (auto& c : cases) {
    // The expected byte count bounds the read, so the loop ends before the script would hang.
    Sniffed r = testing::run(sniff_and_read(c.steps, c.dst, c.delivered.size()));
    EXPECT_EQ(r.destination, c.expected) << c.what;
    EXPECT_EQ(r.delivered, c.delivered) << c.what;
  }
}

asio::awaitable<Data> write_through(Data payload) {
  auto inner = std::make_unique<ScriptedStream>(std::deque<ScriptedStream::Step>{});
  // Kept before ownership moves into SniffingStream so the written bytes can be read afterwards;
  // it stays valid only while s lives.
  ScriptedStream* raw = inner.get();
  SniffingStream s(std::move(inner));
  auto n = co_await s.write(payload);
  // Returns empty data on a failed write or flush, so the comparison fails instead of reading a
  // half result.
  if (!n) co_return Data{};
  auto flushed = co_await s.flush();
  if (!flushed) co_return Data{};
  co_return raw->written;
}

TEST(SniffingStream, WritesGoStraightThrough) {
  EXPECT_EQ(testing::run(write_through(bytes("reply"))), bytes("reply"));
}

}  // namespace
}  // namespace brimlet
