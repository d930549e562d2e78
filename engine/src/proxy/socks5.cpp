/*
 * Performs the SOCKS4, SOCKS4a and SOCKS5 CONNECT handshakes on an accepted TCP stream under a
 * timeout, then hands the stream to the dispatcher. socks_handshake reads the version byte and
 * routes to the per-version parser. Each parser validates the destination and refuses any that
 * reach this proxy's own listeners. It writes the protocol's reply before returning a
 * ProxyRequest. On failure or timeout the connection is reset instead of closed normally.
 */
#include "brimlet/proxy/socks5.h"

#include <algorithm>
#include <optional>

#include "brimlet/dispatcher.h"
#include "brimlet/proxy/http_connect.h"
#include "vorn/async/time.h"
#include "vorn/format.h"
#include "vorn/oslog/escape.h"
#include "vorn/oslog/log.h"
#include "vorn/utf8.h"

namespace brimlet {

namespace {

constexpr const char* kTarget = "socks5";
constexpr std::size_t kMaxCString = 1024;

// A request that ended before it was whole.
IoError early_eof() {
  // A read of 0 bytes before the buffer is full lands here, so a truncated request reports EOF
  // instead of stalling.
  return IoError(IoErrorKind::kUnexpectedEof, "failed to fill whole buffer");
}

// Loops because one read may return fewer bytes than asked; an empty buffer succeeds without
// reading.
asio::awaitable<IoResult<void>> read_exact(ProxyStream& s, MutableBytes buf) {
  std::size_t done = 0;
  while (done < buf.size()) {
    IoResult<std::size_t> n = co_await s.read(buf.subspan(done));
    if (!n) co_return vorn::err(std::move(n).error());
    if (*n == 0) co_return vorn::err(early_eof());
    done += *n;
  }
  co_return IoResult<void>();
}

asio::awaitable<IoResult<void>> write_all(ProxyStream& s, Bytes data) {
  while (!data.empty()) {
    IoResult<std::size_t> n = co_await s.write(data);
    if (!n) co_return vorn::err(std::move(n).error());
    // A write that accepts no bytes would otherwise loop forever, so it is an error.
    if (*n == 0) co_return vorn::err(IoError(IoErrorKind::kOther, "failed to write whole buffer"));
    data = data.subspan(*n);
  }
  co_return IoResult<void>();
}

asio::awaitable<IoResult<std::uint8_t>> read_u8(ProxyStream& s) {
  std::uint8_t b = 0;
  IoResult<void> r = co_await read_exact(s, MutableBytes(&b, 1));
  if (!r) co_return vorn::err(std::move(r).error());
  co_return b;
}

asio::awaitable<IoResult<std::uint16_t>> read_u16(ProxyStream& s) {
  std::uint8_t b[2];
  IoResult<void> r = co_await read_exact(s, MutableBytes(b, 2));
  if (!r) co_return vorn::err(std::move(r).error());
  // Big-endian: bytes 0x01 0xBB give 443.
  co_return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}

IoError fail(std::string text) { return IoError::other(std::move(text)); }

// Bytes up to a 0 byte, one read per byte: the length bound is what a client can make the
// handshake hold. The outer result is the stream's; the inner one says whether what came is a
// string at all (too long, not UTF-8), a malformed request that the caller may still answer.
asio::awaitable<IoResult<IoResult<std::string>>> read_cstring(ProxyStream& s, std::size_t max) {
  std::string out;
  for (;;) {
    IoResult<std::uint8_t> b = co_await read_u8(s);
    if (!b) co_return vorn::err(std::move(b).error());
    if (*b == 0) break;
    // The size test comes before the push, so at most `max` bytes are kept. With max 1024, 1024
    // bytes and a 0 byte pass, but a 1025th non-zero byte fails, and the rest of the string stays
    // unread.
    if (out.size() == max) co_return IoResult<std::string>(vorn::err(fail("SOCKS 字符串过长")));
    out.push_back(static_cast<char>(*b));
  }
  if (!vorn::is_valid_utf8(out)) co_return IoResult<std::string>(vorn::err(fail("SOCKS 字符串编码错误")));
  co_return IoResult<std::string>(std::move(out));
}

// Why a name a client sent cannot be a destination, or nothing when it can. Every such name is
// answered with the protocol's refusal: a client told nothing but a reset retries, or reports a
// network fault where its own request was at fault.
std::optional<IoError> refused_name(std::string_view name, std::string_view version) {
  // Checks run in order, so an empty name reports emptiness before any other reason.
  if (name.empty()) return fail(vorn::format("{} 域名为空", version));
  if (name.size() > SocksAddr::kMaxDomainLength) return fail("domain too long");
  if (!vorn::is_valid_utf8(name)) return fail("域名编码错误");
  // Control characters get their own error through name_with_control_characters, keeping the name
  // readable in the message.
  if (vorn::oslog::has_control(name)) return name_with_control_characters(name);
  return std::nullopt;
}

// Two upper-case hex digits, e.g. 0x47 gives "47": 0x47 >> 4 = 4 and 0x47 & 15 = 7.
std::string hex2(std::uint8_t b) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  return {kDigits[b >> 4], kDigits[b & 15]};
}

asio::awaitable<IoResult<ProxyRequest>> socks5_request(TcpStream& s, const OwnListeners& own) {
  // The version byte has already been consumed by socks_handshake; this is NMETHODS. Zero methods
  // gives an empty list, so no method is acceptable.
  IoResult<std::uint8_t> nmethods = co_await read_u8(s);
  if (!nmethods) co_return vorn::err(std::move(nmethods).error());
  std::vector<std::uint8_t> methods(*nmethods);
  if (IoResult<void> r = co_await read_exact(s, methods); !r) co_return vorn::err(r.error());
  const bool no_auth = std::find(methods.begin(), methods.end(), 0) != methods.end();
  // Method 0x00 is "no authentication"; 0xFF tells the client none of its methods is acceptable.
  const std::uint8_t choice[2] = {5, static_cast<std::uint8_t>(no_auth ? 0x00 : 0xFF)};
  if (IoResult<void> r = co_await write_all(s, choice); !r) co_return vorn::err(r.error());
  // The refusal is written before the error returns, so the client learns why it is dropped.
  if (!no_auth) co_return vorn::err(fail("不支持的认证方式"));

  std::uint8_t head[3];  // VER CMD RSV
  if (IoResult<void> r = co_await read_exact(s, head); !r) co_return vorn::err(r.error());
  if (head[0] != 5) co_return vorn::err(fail("请求版本错误"));
  // Commands other than CONNECT (1) get REP 7, "command not supported", before the error.
  if (head[1] != 1) {
    if (IoResult<void> r = co_await write_all(s, build_socks5_reply(7)); !r) {
      co_return vorn::err(r.error());
    }
    co_return vorn::err(fail("仅支持 CONNECT 命令"));
  }

  IoResult<std::uint8_t> atyp = co_await read_u8(s);
  if (!atyp) co_return vorn::err(std::move(atyp).error());
  SocksAddr destination;
  switch (*atyp) {
    case 1: {
      asio::ip::address_v4::bytes_type ip;
      if (IoResult<void> r = co_await read_exact(s, ip); !r) co_return vorn::err(r.error());
      IoResult<std::uint16_t> port = co_await read_u16(s);
      if (!port) co_return vorn::err(std::move(port).error());
      destination = SocksAddr(asio::ip::address_v4(ip), *port);
      break;
    }
    case 4: {
      asio::ip::address_v6::bytes_type ip;
      if (IoResult<void> r = co_await read_exact(s, ip); !r) co_return vorn::err(r.error());
      IoResult<std::uint16_t> port = co_await read_u16(s);
      if (!port) co_return vorn::err(std::move(port).error());
      destination = SocksAddr(asio::ip::address_v6(ip), *port);
      break;
    }
    case 3: {
      IoResult<std::uint8_t> len = co_await read_u8(s);
      if (!len) co_return vorn::err(std::move(len).error());
      // A length byte of 0 gives an empty name, which refused_name rejects; the u8 caps any name
      // at 255 bytes.
      std::string name(*len, '\0');
      MutableBytes bytes(reinterpret_cast<std::uint8_t*>(name.data()), name.size());
      if (IoResult<void> r = co_await read_exact(s, bytes); !r) co_return vorn::err(r.error());
      IoResult<std::uint16_t> port = co_await read_u16(s);
      if (!port) co_return vorn::err(std::move(port).error());
      // REP 1: general SOCKS server failure.
      if (std::optional<IoError> refused = refused_name(name, "SOCKS5")) {
        if (IoResult<void> r = co_await write_all(s, build_socks5_reply(1)); !r) co_return vorn::err(r.error());
        co_return vorn::err(std::move(*refused));
      }
      destination = SocksAddr::domain(std::move(name), *port);
      break;
    }
    default:
      // An unknown address type gets no reply: its length is unknown, so the request cannot be
      // parsed further.
      co_return vorn::err(fail(vorn::format("未知地址类型: {}", static_cast<int>(*atyp))));
  }

  if (own.reached_by(destination)) {  // REP 2: not allowed by ruleset
    if (IoResult<void> r = co_await write_all(s, build_socks5_reply(2)); !r) {
      co_return vorn::err(r.error());
    }
    co_return vorn::err(own_listener_refusal(destination));
  }
  // The reply goes out before any outbound is tried: the client learns of a failed
  // destination from the connection's close.
  if (IoResult<void> r = co_await write_all(s, build_socks5_reply(0)); !r) {
    co_return vorn::err(r.error());
  }
  co_return ProxyRequest{std::move(destination), kSocks5InboundTag};
}

// Answers a SOCKS4 request with "rejected", echoing its port and address.
asio::awaitable<IoResult<ProxyRequest>> refuse(TcpStream& s, std::uint16_t port,
                                               asio::ip::address_v4 ip, IoError error) {
  if (IoResult<void> r = co_await write_all(s, build_socks4_reply(91, port, ip)); !r) {
    co_return vorn::err(r.error());
  }
  co_return vorn::err(std::move(error));
}

asio::awaitable<IoResult<ProxyRequest>> refuse(TcpStream& s, std::uint16_t port,
                                               asio::ip::address_v4 ip, std::string text) {
  return refuse(s, port, ip, fail(std::move(text)));
}

asio::awaitable<IoResult<ProxyRequest>> socks4_request(TcpStream& s, const OwnListeners& own) {
  // The version byte was read by socks_handshake; these 7 bytes are the command, the big-endian
  // port and the IPv4 address.
  std::uint8_t head[7];  // CD DSTPORT DSTIP
  if (IoResult<void> r = co_await read_exact(s, head); !r) co_return vorn::err(r.error());
  const std::uint8_t cd = head[0];
  const std::uint16_t port = static_cast<std::uint16_t>((head[1] << 8) | head[2]);
  const asio::ip::address_v4 ip({head[3], head[4], head[5], head[6]});
  IoResult<IoResult<std::string>> user = co_await read_cstring(s, kMaxCString);
  if (!user) co_return vorn::err(std::move(user).error());
  // The outer result is a stream failure; the inner one is a user id too long or not UTF-8. Both
  // return with no reply written.
  if (!*user) co_return vorn::err(std::move(*user).error());

  // 0.0.0.x with x not 0 announces a SOCKS4a domain after the user id.
  const bool socks4a = head[3] == 0 && head[4] == 0 && head[5] == 0 && head[6] != 0;
  if (!socks4a) {
    if (cd != 1) co_return co_await refuse(s, port, ip, "SOCKS4 仅支持 CONNECT 命令");
    if (const SocksAddr destination(ip, port); own.reached_by(destination)) {
      co_return co_await refuse(s, port, ip, own_listener_refusal(destination));
    }
    // Code 90 grants the request and echoes the requested port and address.
    if (IoResult<void> r = co_await write_all(s, build_socks4_reply(90, port, ip)); !r) {
      co_return vorn::err(r.error());
    }
    co_return ProxyRequest{SocksAddr(ip, port), kSocks4InboundTag};
  }

  // For SOCKS4a the domain follows the user id, and is read before the command check, so the whole
  // request is consumed before any refusal.
  IoResult<IoResult<std::string>> read = co_await read_cstring(s, kMaxCString);
  if (!read) co_return vorn::err(std::move(read).error());
  IoResult<std::string>& domain = *read;
  if (!domain) co_return co_await refuse(s, port, ip, std::move(domain).error());
  // Up to 1024 bytes pass the protocol, but a destination holds 255: longer ones are refused
  // like any other name that cannot be one.
  if (std::optional<IoError> refused = refused_name(*domain, "SOCKS4a")) {
    co_return co_await refuse(s, port, ip, std::move(*refused));
  }
  if (cd != 1) co_return co_await refuse(s, port, ip, "SOCKS4 仅支持 CONNECT 命令");
  SocksAddr destination = SocksAddr::domain(std::move(*domain), port);
  if (own.reached_by(destination)) co_return co_await refuse(s, port, ip, own_listener_refusal(destination));
  const auto granted = build_socks4_reply(90, port, asio::ip::address_v4(1));
  if (IoResult<void> r = co_await write_all(s, granted); !r) co_return vorn::err(r.error());
  co_return ProxyRequest{std::move(destination), kSocks4InboundTag};
}

}  // namespace

// invalid_data marks the request itself as malformed.
IoError name_with_control_characters(std::string_view name) {
  return IoError::invalid_data(vorn::format("域名含有控制字符: {}", name));
}

std::array<std::uint8_t, 10> build_socks5_reply(std::uint8_t rep) {
  // VER 5, REP, RSV 0, ATYP 1 (IPv4), then a zero address and zero port: ten bytes in all.
  return {5, rep, 0, 1, 0, 0, 0, 0, 0, 0};
}

std::array<std::uint8_t, 8> build_socks4_reply(std::uint8_t cd, std::uint16_t port,
                                               const asio::ip::address_v4& ip) {
  auto b = ip.to_bytes();
  // VN 0, CD, port high byte then low, then the four address bytes; port 443 gives 0x01 0xBB.
  return {0, cd, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port), b[0], b[1],
          b[2], b[3]};
}

asio::awaitable<IoResult<ProxyRequest>> socks_handshake(TcpStream& stream, const OwnListeners& own) {
  // The description of the first bytes is used only in the unsupported-version error, e.g. to tell
  // that an HTTP request was sent to the SOCKS port.
  const std::string described = co_await detect_initial_payload(stream.socket());
  IoResult<std::uint8_t> version = co_await read_u8(stream);
  if (!version) co_return vorn::err(std::move(version).error());
  if (*version == 5) co_return co_await socks5_request(stream, own);
  if (*version == 4) co_return co_await socks4_request(stream, own);
  // A version byte of 0x47 ('G') reports "0x47" with the description of what was sent.
  co_return vorn::err(fail(vorn::format("不支持的 SOCKS 版本 0x{} ({})", hex2(*version), described)));
}

asio::awaitable<void> dispatch_proxy_stream(ProxyStreamPtr stream, SocketAddr client,
                                            SocketAddr local, SocksAddr destination,
                                            std::string_view inbound_tag, Dispatcher& dispatcher) {
  Session session;
  session.network = Network::kTcp;
  session.source = client;
  session.local_addr = local;
  session.destination = std::move(destination);
  session.inbound_tag = std::string(inbound_tag);
  co_await dispatcher.dispatch_stream(std::move(stream), std::move(session));
}

// The handshake, including every reply write, must finish within settings.handshake_timeout.
asio::awaitable<void> run_socks5(std::unique_ptr<TcpStream> stream, SocketAddr client,
                                 std::shared_ptr<Dispatcher> dispatcher, LocalProxySettings settings) {
  auto finished = co_await vorn::async::timeout(settings.handshake_timeout,
                                                socks_handshake(*stream, *settings.own_listeners));
  if (!finished) {
    VLOG_DEBUG(kTarget, "[SOCKS] 握手超时, 关闭来自 {} 的连接", client);
    // A timeout resets the connection, so a client that stalls mid-handshake sees a reset, not an
    // orderly close.
    reset_on_close(stream->socket());
    co_return;
  }
  IoResult<ProxyRequest>& request = *finished;
  if (!request) {
    VLOG_WARN(kTarget, "[SOCKS] 握手失败: {}", request.error());
    // By this point a parser may already have sent a refusal reply; the reset follows it.
    reset_on_close(stream->socket());
    co_return;
  }
  std::error_code ec;
  asio::ip::tcp::endpoint local_ep = stream->socket().local_endpoint(ec);
  // When the local endpoint cannot be read, the client's address stands in as the session's local
  // address.
  const SocketAddr local = ec ? client : SocketAddr(local_ep);
  co_await dispatch_proxy_stream(std::move(stream), client, local, std::move(request->destination),
                                 request->inbound_tag, *dispatcher);
}

asio::awaitable<void> Socks5Listener::listen() {
  static constexpr AcceptLoopTexts kTexts{
      .log_target = kTarget,
      .listening = "[SOCKS] 正在监听 {}",
      .stopping = "[SOCKS] 收到 shutdown 信号，停止监听 {}",
      .exited = "[SOCKS] 监听器已退出 {}",
      .failed = "[SOCKS] 监听器失败: {}",
      .task_name = "socks-conn",
  };
  // run_socks5 serves both SOCKS4 and SOCKS5, since socks_handshake routes by the version byte.
  co_await accept_loop(kTexts, run_socks5);
}

}  // namespace brimlet
