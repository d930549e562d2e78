// The local HTTP proxy on loopback: applications that honour the system's HTTP and HTTPS proxy
// settings reach the engine here. A CONNECT request becomes a tunnel to the named host after
// "HTTP/1.1 200 Connection Established"; any other request is forwarded to its host with the
// head rewritten to origin form. Both go through the same dispatcher as the tunnel's own
// connections, with the inbound tag "http-proxy".
//
//   auto http = std::make_shared<HttpProxyListener>(std::move(*bound), dispatcher, tx.subscribe());
//   co_await http->listen();
//
// A forwarded plain request owns its connection: its head says "Connection: close" and
// nothing the client sends after the request's end reaches the host, so a kept-alive request
// for another host is never delivered to the first one (the client sees the connection close
// and opens a new one).
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brimlet/io_error.h"
#include "brimlet/proxy/forwarding_stream.h"
#include "brimlet/proxy/local_proxy_listener.h"
#include "brimlet/proxy/mod.h"
#include "brimlet/session.h"
#include "brimlet/shutdown_signal.h"

namespace brimlet {

class Dispatcher;

class HttpProxyListener : public LocalProxyListener {
 public:
  using LocalProxyListener::LocalProxyListener;

  // The accept loop: one task per connection, until the shutdown signal. Call once; the
  // listener must outlive it.
  asio::awaitable<void> listen();
};

// One connection: reads the request head and dispatches. A client that closes before sending
// anything ends it quietly, and so does one whose head is not complete within the settings'
// handshake_timeout (with a debug line and a reset); every other failure is returned (the
// listener logs it once as "[HTTP代理] 握手失败: {}" and resets the connection). A head
// (request line and header lines) of more than 256 KiB fails with "request head too large"
// before more is read. A request for one of the settings' own listeners is answered
// "403 Forbidden" and fails with `own_listener_refusal`.
asio::awaitable<IoResult<void>> handle_http_proxy_connection(
    std::unique_ptr<TcpStream> stream, SocketAddr peer, std::shared_ptr<Dispatcher> dispatcher,
    LocalProxySettings settings);

// At most the first 96 characters, every one outside U+0020..U+007E as ".", "..." when more
// follow, "<empty>" for nothing.
std::string sanitize_for_log(std::string_view text);

// What a connection's first bytes look like, for error texts: "{class}, 首包={n}B,
// hex=[{first 8 bytes}], ascii='{first 24 bytes}'", or "对端未发送数据" for no bytes.
std::string describe_initial_payload(Bytes first);

// Waits until the socket is readable and describes up to 32 bytes peeked at without
// consuming them; "peek 失败: {}" when the peek fails.
asio::awaitable<std::string> detect_initial_payload(asio::ip::tcp::socket& socket);

// The three parts of a request line; nothing with fewer than three (more are ignored).
struct RequestLine {
  std::string method;
  std::string target;
  std::string version;
};
std::optional<RequestLine> split_request_line(std::string_view line);

// "host:port" of a CONNECT request: Ip for an IP literal (an IPv6 one in brackets), otherwise
// Domain with the text as written. Fails with "[HTTP代理] CONNECT 目标无效, target='{}': {}" (kind
// invalid data) around "invalid CONNECT target: {}", "invalid port: {}" or a host with a
// control character (`name_with_control_characters`), or with "domain too long".
IoResult<SocksAddr> parse_connect_target(std::string_view target);

// The destination and origin-form path of a plain request's target, an absolute URI whose
// "http://" is matched in any case. The destination is always a Domain with the host as
// written (port 80 unless a valid one is given; an IPv6 literal without its brackets); fails
// with "domain too long" or for a host with a control character.
struct PlainTarget {
  SocksAddr destination;
  std::string path;
};
IoResult<PlainTarget> parse_plain_target(std::string_view target);

// The head sent to the host: "{method} {path} {version}\r\n", the client's header lines as
// read except Proxy-Connection and Connection, "Connection: close\r\n" and the blank line.
std::string rewrite_request_head(const RequestLine& line, std::string_view path,
                                 const std::vector<std::string>& header_lines);

// Where a request's body ends, fed with the bytes after its head.
class RequestBodyTracker {
 public:
  // From the request's header lines: chunked when the last transfer coding is chunked, else
  // a Content-Length, else no body. A framing it cannot follow (another transfer coding,
  // conflicting or invalid lengths) is passed through to the connection's end.
  static RequestBodyTracker for_headers(const std::vector<std::string>& header_lines);
  static RequestBodyTracker with_length(std::uint64_t n);
  static RequestBodyTracker chunked();
  static RequestBodyTracker until_close();

  // How many leading bytes of `data` still belong to the request.
  std::size_t take(Bytes data);
  bool complete() const { return state_ == State::kDone; }

 private:
  enum class State : std::uint8_t {
    kLength,       // `remaining` bytes of a fixed-length body
    kChunkSize,    // hex digits of a chunk size
    kChunkExt,     // rest of a chunk-size line
    kChunkData,    // `remaining` bytes of chunk data
    kChunkDataCr,  // the line end after chunk data
    kChunkDataLf,
    kTrailerStart,  // start of a trailer line, or the final blank line
    kTrailerLine,
    kTrailerEndLf,
    kUntilClose,
    kDone,
  };
  explicit RequestBodyTracker(State s, std::uint64_t remaining = 0)
      : state_(s), remaining_(remaining) {}
  bool step(std::uint8_t byte);  // one byte of chunked framing; false once done

  State state_;
  std::uint64_t remaining_ = 0;
  std::uint64_t chunk_size_ = 0;
  int size_digits_ = 0;
};

// A stream that first delivers owned bytes (a rewritten head, and what was read beyond it),
// then reads the inner stream. With a body tracker, the bytes read from the inner stream stop
// at the request's end: what the client sends after it is read and dropped, and the stream
// reports its end when the client's side ends. Writes, flushes and shutdown go to the inner
// stream.
class PrefixedStream final : public ForwardingStream {
 public:
  PrefixedStream(ProxyStreamPtr inner, std::vector<std::uint8_t> prefix,
                 std::optional<RequestBodyTracker> body = std::nullopt,
                 std::vector<std::uint8_t> body_start = {});

  asio::awaitable<IoResult<std::size_t>> read(MutableBytes buf) override;
  std::optional<IoResult<std::size_t>> try_read(MutableBytes buf) override;

 private:
  bool holds_bytes() const override { return position_ < prefix_.size(); }
  std::size_t take_prefix(MutableBytes buf);
  // What of `n` bytes just read from the inner stream still belongs to the request; 0
  // when they all came after its end (they are dropped).
  std::size_t keep_of_body(MutableBytes read, std::size_t n);

  std::vector<std::uint8_t> prefix_;
  std::size_t position_ = 0;
  std::optional<RequestBodyTracker> body_;
};

}  // namespace brimlet
