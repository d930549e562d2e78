/*
 * Serves the local HTTP proxy. For each accepted connection, the request head is read under the
 * handshake timeout, parsed, and handed to the dispatcher as a stream bound for the requested
 * host. A CONNECT request receives a 200 reply, and the tunnel begins with whatever bytes followed
 * its head. A plain request has its head rewritten: the target is reduced to its path, proxy and
 * connection headers are dropped, and "Connection: close" is added. The rewritten head is replayed
 * as a prefix. PrefixedStream serves that prefix first; for plain requests, a RequestBodyTracker
 * passes on only that request's body and drops later bytes. A request aimed at the proxies' own
 * listeners receives 403.
 */
#include "brimlet/proxy/http_connect.h"

#include <sys/socket.h>

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <charconv>

#include "vorn/ascii_text.h"
#include "brimlet/dispatcher.h"
#include "brimlet/proxy/socks5.h"
#include "vorn/async/time.h"
#include "vorn/format.h"
#include "vorn/oslog/escape.h"
#include "vorn/oslog/log.h"
#include "vorn/utf8.h"

namespace brimlet {

namespace {

constexpr const char* kTarget = "http_connect";
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
// Size of each read into the line buffer while the head is gathered.
constexpr std::size_t kReadChunk = 8192;
// How many of a connection's first bytes are kept or peeked for failure diagnostics.
constexpr std::size_t kPeekBytes = 32;
constexpr std::string_view kConnectReply = "HTTP/1.1 200 Connection Established\r\n\r\n";
constexpr std::string_view kForbiddenReply =
    "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
// The request line and header lines together: the head is held in memory until the
// connection is dispatched, and any program on the machine can open the proxy, so it is
// bounded (well above what browsers send).
constexpr std::size_t kMaxRequestHead = 256 * 1024;

// Only the line is lowered, so the prefix must already be lowercase.
bool starts_with_lower(std::string_view line, std::string_view prefix) {
  return line.size() >= prefix.size() && vorn::ascii_lower(line.substr(0, prefix.size())) == prefix;
}

// A decimal port, digits only.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return port;
}

// Byte length of the UTF-8 character at the start of `s`; 1 for a byte that starts none.
std::size_t char_length(std::string_view s) {
  const auto b = static_cast<unsigned char>(s[0]);
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  if (n > s.size()) return 1;
  for (std::size_t i = 1; i < n; ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

// "[v6]" stands for the IPv6 address inside the brackets (the form a URL and a CONNECT target
// give it); any other host text is taken as written, brackets and all.
std::string_view unbracket_ipv6(std::string_view host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    const std::string_view inner = host.substr(1, host.size() - 2);
    if (std::optional<asio::ip::address> ip = parse_ip_literal(inner); ip && ip->is_v6()) {
      return inner;
    }
  }
  return host;
}

// The buffered reader of a connection's request head.
class LineReader {
 public:
  explicit LineReader(ProxyStream& stream) : stream_(stream) {}

  // The next line with its line feed; at the end of the stream an empty line. A line that
  // is not UTF-8 fails like a read error, and so do lines that together grow past
  // kMaxRequestHead, and a stream that ends inside a line: a cut head is never passed on
  // (what follows it in a rewritten head would be glued onto its last line).
  asio::awaitable<IoResult<std::string>> read_line() {
    for (;;) {
      auto begin = buffer_.begin() + static_cast<std::ptrdiff_t>(start_);
      auto lf = std::find(begin, buffer_.end(), '\n');
      // At the end of the stream, leftover bytes without a line feed fail here rather than being
      // returned as a final line.
      if (lf == buffer_.end() && eof_ && begin != buffer_.end()) {
        co_return vorn::err(IoError(IoErrorKind::kUnexpectedEof,
                                    "request head ended in the middle of a line"));
      }
      // Either a complete line, or the end of the stream with nothing buffered; in the latter case
      // the returned line is empty.
      if (lf != buffer_.end() || eof_) {
        auto end = lf == buffer_.end() ? lf : lf + 1;
        std::string line(begin, end);
        start_ += line.size();
        lines_ += line.size();
        if (lines_ > kMaxRequestHead) co_return vorn::err(too_large());
        if (!vorn::is_valid_utf8(line)) {
          co_return vorn::err(IoError::invalid_data("stream did not contain valid UTF-8"));
        }
        co_return line;
      }
      // The limit counts the unread buffered bytes too, so a single endless line fails before the
      // buffer grows past the bound.
      if (lines_ + (buffer_.size() - start_) >= kMaxRequestHead) co_return vorn::err(too_large());
      // Returned lines are erased before the buffer grows, so the buffer holds only unreturned
      // bytes.
      if (start_ > 0) {
        buffer_.erase(buffer_.begin(), begin);
        start_ = 0;
      }
      const std::size_t had = buffer_.size();
      // The buffer is grown by a chunk for the read, then shrunk to the bytes actually read, even
      // when the read failed.
      buffer_.resize(had + kReadChunk);
      IoResult<std::size_t> n = co_await stream_.read(
          MutableBytes(reinterpret_cast<std::uint8_t*>(buffer_.data()) + had, kReadChunk));
      buffer_.resize(had + (n ? *n : 0));
      if (!n) co_return vorn::err(std::move(n).error());
      // A zero-byte read marks the end of the stream; the next pass returns or fails on what
      // remains.
      if (*n == 0) eof_ = true;
      // The first bytes ever read are kept apart, because the buffer drops returned lines.
      if (first_.size() < kPeekBytes) {
        const std::size_t take = std::min(kPeekBytes - first_.size(), *n);
        first_.insert(first_.end(), buffer_.begin() + static_cast<std::ptrdiff_t>(had),
                      buffer_.begin() + static_cast<std::ptrdiff_t>(had + take));
      }
    }
  }

  // The bytes read beyond the lines returned so far.
  std::vector<std::uint8_t> take_rest() {
    // For CONNECT these are the first tunnel bytes; for a plain request they are the start of its
    // body.
    std::vector<std::uint8_t> rest(buffer_.begin() + static_cast<std::ptrdiff_t>(start_),
                                   buffer_.end());
    buffer_.clear();
    start_ = 0;
    return rest;
  }

  // The connection's first bytes, as far as they were read.
  Bytes first_bytes() const { return {first_.data(), first_.size()}; }

 private:
  static IoError too_large() { return IoError::invalid_data("request head too large"); }

  ProxyStream& stream_;
  std::string buffer_;
  std::size_t start_ = 0;
  // Compared against kMaxRequestHead across all lines of one head.
  std::size_t lines_ = 0;  // bytes of the lines returned so far
  bool eof_ = false;
  // Up to kPeekBytes bytes from the connection's start, used only by diagnostic.
  std::vector<std::uint8_t> first_;
};

// What the client's first bytes were: the bytes the reader already holds, since they are
// gone from the socket; a peek only when it holds none.
asio::awaitable<std::string> diagnostic(LineReader& reader, asio::ip::tcp::socket& socket) {
  if (!reader.first_bytes().empty()) co_return describe_initial_payload(reader.first_bytes());
  co_return co_await detect_initial_payload(socket);
}

// Header lines up to the blank line (or the end of the stream), as read.
asio::awaitable<IoResult<std::vector<std::string>>> read_header_lines(LineReader& reader) {
  std::vector<std::string> lines;
  for (;;) {
    IoResult<std::string> line = co_await reader.read_line();
    if (!line) co_return vorn::err(std::move(line).error());
    // A whitespace-only line ends the head, and so does the empty line returned at the end of the
    // stream. Each kept line retains its own line ending.
    if (vorn::trim_ascii(*line).empty()) co_return lines;
    lines.push_back(std::move(*line));
  }
}

// How a request that passed its head is handed on.
struct Handover {
  SocksAddr destination;
  std::vector<std::uint8_t> prefix;
  std::optional<RequestBodyTracker> body;
  std::vector<std::uint8_t> body_start;
};

// Writes repeat until the whole text is accepted, advancing past each partial write.
asio::awaitable<IoResult<void>> write_text(TcpStream& stream, std::string_view text) {
  for (Bytes left(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()); !left.empty();) {
    IoResult<std::size_t> n = co_await stream.write(left);
    if (!n) co_return vorn::err(std::move(n).error());
    left = left.subspan(*n);
  }
  co_return IoResult<void>();
}

// A request for the proxies' own addresses gets 403 and fails with the refusal.
asio::awaitable<IoResult<std::optional<Handover>>> refuse_own(TcpStream& stream,
                                                                const SocksAddr& destination) {
  if (IoResult<void> w = co_await write_text(stream, kForbiddenReply); !w) co_return vorn::err(w.error());
  co_return vorn::err(own_listener_refusal(destination));
}

asio::awaitable<IoResult<std::optional<Handover>>> read_request(TcpStream& stream, const OwnListeners& own) {
  LineReader reader(stream);
  IoResult<std::string> first = co_await reader.read_line();
  if (!first) {
    const std::string diag = co_await diagnostic(reader, stream.socket());
    co_return vorn::err(IoError(first.error().kind(), vorn::format("[HTTP代理] 读取请求行失败: {}, {}",
                                                                   first.error(), diag)));
  }
  // An empty first line means the client closed before sending anything; no error is raised.
  if (first->empty()) co_return std::optional<Handover>();

  std::string_view line = *first;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  std::optional<RequestLine> parts = split_request_line(line);
  if (!parts) {
    const std::string diag = co_await diagnostic(reader, stream.socket());
    co_return vorn::err(IoError::invalid_data(
        vorn::format("[HTTP代理] 请求行格式错误, request_line='{}' ({}B), {}",
                     sanitize_for_log(line), line.size(), diag)));
  }

  if (vorn::ascii_lower(parts->method) == "connect") {
    // CONNECT headers are read and discarded so they never enter the tunnel. The own-listener
    // check comes before the 200 reply, so a refused client never sees a success.
    IoResult<std::vector<std::string>> headers = co_await read_header_lines(reader);
    if (!headers) co_return vorn::err(std::move(headers).error());
    IoResult<SocksAddr> destination = parse_connect_target(parts->target);
    if (!destination) co_return vorn::err(std::move(destination).error());
    if (own.reached_by(*destination)) co_return co_await refuse_own(stream, *destination);
    if (IoResult<void> w = co_await write_text(stream, kConnectReply); !w) co_return vorn::err(w.error());
    // A CONNECT tunnel has no body tracker, so every client byte after the leftovers is passed on.
    co_return Handover{std::move(*destination), reader.take_rest(), std::nullopt, {}};
  }

  // Unlike CONNECT, the target is parsed before the headers are read. A bad target fails without
  // consuming the rest of the head.
  IoResult<PlainTarget> target = parse_plain_target(parts->target);
  if (!target) co_return vorn::err(std::move(target).error());
  IoResult<std::vector<std::string>> headers = co_await read_header_lines(reader);
  if (!headers) co_return vorn::err(std::move(headers).error());
  if (own.reached_by(target->destination)) co_return co_await refuse_own(stream, target->destination);
  std::vector<std::string> kept;
  for (std::string& h : *headers) {
    // The kept headers also decide the body framing through for_headers, so Connection and length
    // headers stay in that list.
    if (!starts_with_lower(h, "proxy-connection:")) kept.push_back(std::move(h));
  }
  const std::string head = rewrite_request_head(*parts, target->path, kept);
  co_return Handover{std::move(target->destination),
                     std::vector<std::uint8_t>(head.begin(), head.end()),
                     RequestBodyTracker::for_headers(kept), reader.take_rest()};
}

asio::awaitable<void> serve_connection(std::unique_ptr<TcpStream> stream, SocketAddr peer,
                                       std::shared_ptr<Dispatcher> dispatcher, LocalProxySettings settings) {
  IoResult<void> served = co_await handle_http_proxy_connection(
      std::move(stream), peer, std::move(dispatcher), std::move(settings));
  // Failures are only logged here; the connection has already been reset or closed by the handler.
  if (!served) VLOG_WARN(kTarget, "[HTTP代理] 握手失败: {}", served.error());
}

}  // namespace

// Keeps at most 96 characters, each UTF-8 sequence counting as one. Non-printable or multi-byte
// characters become '.', so "GET\x01" gives "GET."; "..." is added only when text remains past the
// limit. Empty input gives "<empty>".
std::string sanitize_for_log(std::string_view text) {
  constexpr std::size_t kMaxChars = 96;
  std::string out;
  std::size_t chars = 0;
  while (!text.empty()) {
    if (chars == kMaxChars) {
      out += "...";
      break;
    }
    const std::size_t n = char_length(text);
    const char c = text[0];
    out.push_back(n == 1 && c >= 0x20 && c <= 0x7E ? c : '.');
    text.remove_prefix(n);
    ++chars;
  }
  return out.empty() ? "<empty>" : out;
}

// The kind follows the byte checks: a leading 4, a leading 22 then 3, or one of the listed HTTP
// request starts. Up to 8 bytes are shown as hex (for example "16 03 01") and up to 24 as ASCII
// with dots.
std::string describe_initial_payload(Bytes first) {
  const std::size_t n = first.size();
  if (n == 0) return "对端未发送数据";
  const std::string_view text(reinterpret_cast<const char*>(first.data()), n);
  static constexpr std::string_view kHttpStarts[] = {
      "CONNECT ", "GET ", "POST ", "HEAD ", "PUT ", "OPTIONS ", "DELETE ", "PATCH ", "PRI * HTTP/2.0"};
  std::string_view kind = "未知协议";
  if (first[0] == 4) {
    kind = "疑似 SOCKS4/SOCKS4a";
  } else if (n >= 2 && first[0] == 22 && first[1] == 3) {
    kind = "疑似 TLS ClientHello";
  } else if (std::any_of(std::begin(kHttpStarts), std::end(kHttpStarts),
                         [&](std::string_view p) { return text.starts_with(p); })) {
    kind = "疑似 HTTP 代理请求";
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string hex;
  for (std::size_t i = 0; i < std::min<std::size_t>(n, 8); ++i) {
    if (i > 0) hex.push_back(' ');
    hex.push_back(kHex[first[i] >> 4]);
    hex.push_back(kHex[first[i] & 15]);
  }
  std::string ascii;
  for (std::size_t i = 0; i < std::min<std::size_t>(n, 24); ++i) {
    ascii.push_back(first[i] >= 0x20 && first[i] <= 0x7E ? static_cast<char>(first[i]) : '.');
  }
  return vorn::format("{}, 首包={}B, hex=[{}], ascii='{}'", kind, n, hex, ascii);
}

// Waits until the socket is readable, then peeks up to kPeekBytes bytes without consuming them. A
// zero-byte peek is described as no data. Inside read_request the wait is bounded only by the
// handshake timeout.
asio::awaitable<std::string> detect_initial_payload(asio::ip::tcp::socket& socket) {
  auto [ec] = co_await socket.async_wait(asio::ip::tcp::socket::wait_read, kTuple);
  rethrow_if_cancelled(ec);
  if (ec) co_return vorn::format("peek 失败: {}", IoError::from_code(ec));
  std::uint8_t buf[kPeekBytes];
  const ssize_t n = ::recv(socket.native_handle(), buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
  if (n < 0) {
    co_return vorn::format("peek 失败: {}", IoError::last_os_error());
  }
  co_return describe_initial_payload(Bytes(buf, static_cast<std::size_t>(n)));
}

// Takes the first three whitespace-separated tokens and ignores anything after them. "GET /
// HTTP/1.1" splits into three parts, while "GET /" yields nullopt.
std::optional<RequestLine> split_request_line(std::string_view line) {
  std::string parts[3];
  std::size_t found = 0;
  std::size_t i = 0;
  while (found < 3) {
    while (i < line.size() && vorn::is_ascii_space(line[i])) ++i;
    if (i == line.size()) break;
    const std::size_t start = i;
    while (i < line.size() && !vorn::is_ascii_space(line[i])) ++i;
    parts[found++] = std::string(line.substr(start, i - start));
  }
  if (found < 3) return std::nullopt;
  return RequestLine{std::move(parts[0]), std::move(parts[1]), std::move(parts[2])};
}

// The last colon splits host from port, so "[::1]:443" gives host "::1" and port 443. A target
// without a colon, or with a non-numeric port, fails with the sanitized target in the message.
IoResult<SocksAddr> parse_connect_target(std::string_view target) {
  auto invalid = [&](std::string text) {
    return vorn::err(IoError::invalid_data(vorn::format(
        "[HTTP代理] CONNECT 目标无效, target='{}': {}", sanitize_for_log(target), text)));
  };
  const std::size_t colon = target.rfind(':');
  if (colon == std::string_view::npos) {
    return invalid(vorn::format("invalid CONNECT target: {}", target));
  }
  const std::string_view port_text = target.substr(colon + 1);
  std::optional<std::uint16_t> port = parse_port(port_text);
  if (!port) return invalid(vorn::format("invalid port: {}", port_text));
  const std::string_view host = unbracket_ipv6(target.substr(0, colon));
  if (vorn::oslog::has_control(host)) return invalid(name_with_control_characters(host).message());
  return SocksAddr::parse(host, *port);
}

IoResult<PlainTarget> parse_plain_target(std::string_view target) {
  // The scheme is case-insensitive (RFC 3986, 3.1): "HTTP://" names the same as "http://".
  constexpr std::string_view kScheme = "http://";
  if (starts_with_lower(target, kScheme)) target.remove_prefix(kScheme.size());
  const std::size_t slash = target.find('/');
  const std::string_view authority = target.substr(0, slash);
  std::string path = slash == std::string_view::npos ? "/" : std::string(target.substr(slash));
  std::string_view host = authority;
  std::uint16_t port = 80;
  // A port follows the last ':' that is not inside an IPv6 literal's brackets.
  const std::size_t colon = authority.rfind(':');
  const std::size_t bracket = authority.rfind(']');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    host = authority.substr(0, colon);
    port = parse_port(authority.substr(colon + 1)).value_or(80);
  }
  // Even an address literal stays a name here: the request is forwarded to what it named.
  host = unbracket_ipv6(host);
  // Only the domain length limit is enforced here; the host becomes a domain even when it is an IP
  // literal.
  if (host.size() > SocksAddr::kMaxDomainLength) {
    return vorn::err(IoError::other("domain too long"));
  }
  if (vorn::oslog::has_control(host)) return vorn::err(name_with_control_characters(host));
  return PlainTarget{SocksAddr::domain(std::string(host), port), std::move(path)};
}

std::string rewrite_request_head(const RequestLine& line, std::string_view path,
                                 const std::vector<std::string>& header_lines) {
  // The client's method and HTTP version are kept, and only the target is replaced by the path.
  std::string head = vorn::format("{} {} {}\r\n", line.method, path, line.version);
  for (const std::string& h : header_lines) {
    if (starts_with_lower(h, "proxy-connection:") || starts_with_lower(h, "connection:")) continue;
    // Header lines are appended verbatim, so they must still carry their own line endings as
    // read_line returned them.
    head += h;
  }
  // One request per connection: the host closes after its answer, and nothing meant for
  // another host can follow on this connection.
  head += "Connection: close\r\n\r\n";
  return head;
}

// A zero length means the request has no body, so the tracker starts out done.
RequestBodyTracker RequestBodyTracker::with_length(std::uint64_t n) {
  return RequestBodyTracker(n == 0 ? State::kDone : State::kLength, n);
}
RequestBodyTracker RequestBodyTracker::chunked() { return RequestBodyTracker(State::kChunkSize); }
RequestBodyTracker RequestBodyTracker::until_close() {
  return RequestBodyTracker(State::kUntilClose);
}

// Transfer-Encoding outranks Content-Length, and the body is chunked only when chunked is the last
// coding; any other coding reads until close. Content-Length values, whether in one list or across
// several headers, must all agree: "5, 5" gives 5, while "5, 6" or "abc" reads until close. With
// no length at all, the body is empty.
RequestBodyTracker RequestBodyTracker::for_headers(const std::vector<std::string>& header_lines) {
  bool has_transfer_coding = false;
  bool chunked_last = false;
  std::optional<std::uint64_t> length;
  bool bad_length = false;
  for (const std::string& h : header_lines) {
    const std::size_t colon = h.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = vorn::ascii_lower(vorn::trim_ascii(std::string_view(h).substr(0, colon)));
    const std::string_view value = vorn::trim_ascii(std::string_view(h).substr(colon + 1));
    if (name == "transfer-encoding") {
      has_transfer_coding = true;
      const std::size_t comma = value.rfind(',');
      const std::string_view last = comma == std::string_view::npos ? value : value.substr(comma + 1);
      chunked_last = vorn::ascii_lower(vorn::trim_ascii(last)) == "chunked";
    } else if (name == "content-length") {
      std::string_view rest = value;
      while (true) {
        const std::size_t comma = rest.find(',');
        const std::string_view piece = vorn::trim_ascii(rest.substr(0, comma));
        std::uint64_t n = 0;
        auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
        if (piece.empty() || ec != std::errc() || end != piece.data() + piece.size() ||
            (length && *length != n)) {
          bad_length = true;
        } else {
          length = n;
        }
        if (comma == std::string_view::npos) break;
        rest = rest.substr(comma + 1);
      }
    }
  }
  if (has_transfer_coding) return chunked_last ? chunked() : until_close();
  if (bad_length) return until_close();
  return with_length(length.value_or(0));
}

// Returns how many leading bytes of data belong to the request body. Once the tracker is done,
// every byte is refused and 0 is returned.
std::size_t RequestBodyTracker::take(Bytes data) {
  switch (state_) {
    case State::kDone: return 0;
    case State::kUntilClose: return data.size();
    case State::kLength: {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, data.size()));
      remaining_ -= n;
      if (remaining_ == 0) state_ = State::kDone;
      return n;
    }
    default: break;
  }
  std::size_t i = 0;
  while (i < data.size() && state_ != State::kDone) {
    // step may switch to reading until close partway through, and then all of data counts as body.
    if (state_ == State::kUntilClose) return data.size();
    // Chunk payload is skipped in bulk; only the framing bytes go through step one at a time.
    if (state_ == State::kChunkData) {
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, data.size() - i));
      i += n;
      remaining_ -= n;
      if (remaining_ == 0) state_ = State::kChunkDataCr;
      continue;
    }
    step(data[i++]);
  }
  return state_ == State::kUntilClose ? data.size() : i;
}

// Framing is parsed byte by byte. For "5\r\n", the digit sets the size to 5, '\r' enters the
// extension state, and '\n' starts 5 bytes of data. After the data comes CRLF or a bare LF.
// "0\r\n" moves to trailers, which are skipped until a blank line ends the body. Malformed framing
// falls back to reading until close. The return value reports whether the body continues.
bool RequestBodyTracker::step(std::uint8_t b) {
  auto hex = [](std::uint8_t c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Resets the size counters, so each size line starts from zero.
  auto end_size_line = [this] {
    if (chunk_size_ == 0) {
      state_ = State::kTrailerStart;
    } else {
      remaining_ = chunk_size_;
      state_ = State::kChunkData;
    }
    chunk_size_ = 0;
    size_digits_ = 0;
  };
  switch (state_) {
    case State::kChunkSize:
      if (const int v = hex(b); v >= 0) {
        // More than 16 digits cannot be a size we could follow.
        if (++size_digits_ > 16) {
          state_ = State::kUntilClose;
        } else {
          chunk_size_ = chunk_size_ * 16 + static_cast<std::uint64_t>(v);
        }
      } else if (size_digits_ == 0) {
        state_ = State::kUntilClose;
      } else if (b == '\n') {
        end_size_line();
      } else {
        state_ = State::kChunkExt;
      }
      break;
    case State::kChunkExt:
      if (b == '\n') end_size_line();
      break;
    case State::kChunkDataCr:
      state_ = b == '\r' ? State::kChunkDataLf : b == '\n' ? State::kChunkSize : State::kUntilClose;
      break;
    case State::kChunkDataLf:
      state_ = b == '\n' ? State::kChunkSize : State::kUntilClose;
      break;
    case State::kTrailerStart:
      state_ = b == '\r' ? State::kTrailerEndLf : b == '\n' ? State::kDone : State::kTrailerLine;
      break;
    case State::kTrailerLine:
      if (b == '\n') state_ = State::kTrailerStart;
      break;
    case State::kTrailerEndLf:
      state_ = b == '\n' ? State::kDone : State::kTrailerLine;
      break;
    default: break;
  }
  return state_ != State::kDone;
}

PrefixedStream::PrefixedStream(ProxyStreamPtr inner, std::vector<std::uint8_t> prefix,
                               std::optional<RequestBodyTracker> body,
                               std::vector<std::uint8_t> body_start)
    : ForwardingStream(std::move(inner)), prefix_(std::move(prefix)), body_(std::move(body)) {
  // The bytes after the head are filtered by the tracker, so bytes past the request's end are
  // never replayed. Without a tracker (CONNECT), all of them are kept.
  const std::size_t n = body_ ? body_->take(body_start) : body_start.size();
  prefix_.insert(prefix_.end(), body_start.begin(),
                 body_start.begin() + static_cast<std::ptrdiff_t>(n));
}

// Once the prefix is fully served, its memory is released and the position reset.
std::size_t PrefixedStream::take_prefix(MutableBytes buf) {
  const std::size_t n = std::min(buf.size(), prefix_.size() - position_);
  std::copy_n(prefix_.begin() + static_cast<std::ptrdiff_t>(position_), n, buf.begin());
  position_ += n;
  if (position_ == prefix_.size()) {
    prefix_ = {};
    position_ = 0;
  }
  return n;
}

std::size_t PrefixedStream::keep_of_body(MutableBytes read, std::size_t n) {
  // Past the request's end the client's bytes are not for this host; they are dropped and
  // the stream ends with the client's side.
  const std::size_t mine = body_->take(read.first(n));
  // The kept bytes are the leading ones in read, so callers return only that count and the rest is
  // ignored.
  if (mine == 0) VLOG_DEBUG(kTarget, "[HTTP代理] 丢弃请求结束后的 {}B", n);
  return mine;
}

asio::awaitable<IoResult<std::size_t>> PrefixedStream::read(MutableBytes buf) {
  if (buf.empty()) co_return std::size_t{0};
  if (holds_bytes()) co_return take_prefix(buf);
  // Without a tracker, reads pass straight through to the inner stream.
  if (!body_) co_return co_await inner_->read(buf);
  for (;;) {
    IoResult<std::size_t> n = co_await inner_->read(buf);
    // An error or end of stream ends the loop. Reads whose bytes all fall past the body are
    // dropped, and the loop reads again.
    if (!n || *n == 0) co_return n;
    if (const std::size_t mine = keep_of_body(buf, *n); mine > 0) co_return mine;
  }
}

// Mirrors read without waiting: an inner nullopt, an error or zero bytes is returned as is.
std::optional<IoResult<std::size_t>> PrefixedStream::try_read(MutableBytes buf) {
  if (buf.empty()) return IoResult<std::size_t>(std::size_t{0});
  if (holds_bytes()) return IoResult<std::size_t>(take_prefix(buf));
  if (!body_) return inner_->try_read(buf);
  for (;;) {
    std::optional<IoResult<std::size_t>> n = inner_->try_read(buf);
    if (!n || !*n || **n == 0) return n;
    if (const std::size_t mine = keep_of_body(buf, **n); mine > 0) {
      return IoResult<std::size_t>(mine);
    }
  }
}

asio::awaitable<IoResult<void>> handle_http_proxy_connection(
    std::unique_ptr<TcpStream> stream, SocketAddr peer, std::shared_ptr<Dispatcher> dispatcher,
    LocalProxySettings settings) {
  // The whole head exchange, including any diagnostic peek, runs under the handshake timeout.
  auto finished = co_await vorn::async::timeout(settings.handshake_timeout,
                                                read_request(*stream, *settings.own_listeners));
  // A timeout resets the connection but counts as success, so it is logged only at debug level.
  if (!finished) {
    VLOG_DEBUG(kTarget, "[HTTP代理] 请求头读取超时, 关闭来自 {} 的连接", peer);
    reset_on_close(stream->socket());
    co_return IoResult<void>();
  }
  IoResult<std::optional<Handover>>& request = *finished;
  if (!request) {
    reset_on_close(stream->socket());
    co_return vorn::err(std::move(request).error());
  }
  // The client closed before sending a request; nothing is dispatched.
  if (!*request) co_return IoResult<void>();
  Handover& h = **request;
  std::error_code ec;
  asio::ip::tcp::endpoint local_ep = stream->socket().local_endpoint(ec);
  // When the local endpoint cannot be read, the unspecified bind address stands in as the local
  // address.
  const SocketAddr local = ec ? unspecified_bind_addr() : SocketAddr(local_ep);
  auto prefixed = std::make_unique<PrefixedStream>(std::move(stream), std::move(h.prefix),
                                                   std::move(h.body), std::move(h.body_start));
  co_await dispatch_proxy_stream(std::move(prefixed), peer, local, std::move(h.destination),
                                 kHttpProxyInboundTag, *dispatcher);
  co_return IoResult<void>();
}

// Each accepted connection is served by serve_connection, which runs the handshake and dispatch
// and logs any failure.
asio::awaitable<void> HttpProxyListener::listen() {
  static constexpr AcceptLoopTexts kTexts{
      .log_target = kTarget,
      .listening = "[HTTP代理] 正在监听 {}",
      .stopping = "[HTTP代理] 收到 shutdown 信号，停止监听 {}",
      .exited = "[HTTP代理] 监听器已退出 {}",
      .failed = "[HTTP代理] 监听器失败: {}",
      .task_name = "http-proxy-conn",
  };
  co_await accept_loop(kTexts, serve_connection);
}

}  // namespace brimlet
