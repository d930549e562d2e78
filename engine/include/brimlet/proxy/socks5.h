// The local SOCKS proxy on loopback (SOCKS4, SOCKS4a and SOCKS5; CONNECT only, no
// authentication). Every accepted request becomes a TCP Session for the same dispatcher as
// the tunnel's own connections.
//
//   IoResult<TcpListener> bound = TcpListener::bind(ex, SocketAddr(loopback, 1086));
//   auto socks = std::make_shared<Socks5Listener>(std::move(*bound), dispatcher, tx.subscribe());
//   co_await socks->listen();                      // until shutdown
//
// A failed handshake is answered with the protocol's refusal where there is one, logged once
// ("[SOCKS] 握手失败: {}") and the connection is reset. A connection that reached the
// dispatcher is closed gracefully when its relay ends, so the last bytes towards the client
// are never cut off by a reset. A handshake that takes longer than the listener's
// handshake_timeout is closed with a debug line.
#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <asio/ip/address_v4.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "brimlet/io_error.h"
#include "brimlet/proxy/local_proxy_listener.h"
#include "brimlet/proxy/tcp_listener.h"
#include "brimlet/proxy/tcp_stream.h"
#include "brimlet/session.h"
#include "brimlet/shutdown_signal.h"

namespace brimlet {

class Dispatcher;

class Socks5Listener : public LocalProxyListener {
 public:
  using LocalProxyListener::LocalProxyListener;

  // The accept loop: one independent task per connection (`run_socks5`), until the shutdown
  // signal. Call once; the listener must outlive it.
  asio::awaitable<void> listen();
};

// What a successful handshake asks for.
struct ProxyRequest {
  SocksAddr destination;
  std::string_view inbound_tag;  // "socks5" or "socks4"
};

// Reads one request and writes the protocol's reply; on success the success reply has been
// sent and the stream carries the application's bytes from here on. Fails with the texts of
// the protocol (e.g. "不支持的认证方式", "仅支持 CONNECT 命令", "SOCKS 字符串过长"). A
// destination that reaches one of `own` is refused (SOCKS5 REP 2 "connection not allowed by
// ruleset", SOCKS4 CD 91) with `own_listener_refusal`. A name that cannot be a destination
// (empty, longer than a destination holds, not UTF-8, or with a control character, the last
// with `name_with_control_characters`) is refused with SOCKS5 REP 1 "general SOCKS server
// failure" or SOCKS4a CD 91, never with a bare reset.
asio::awaitable<IoResult<ProxyRequest>> socks_handshake(TcpStream& stream, const OwnListeners& own);

// One connection: handshake (within the settings' handshake_timeout, refusing the settings'
// own listeners), then dispatch until the relay ends. A failed or late handshake is logged
// and the connection reset.
asio::awaitable<void> run_socks5(std::unique_ptr<TcpStream> stream, SocketAddr client,
                                 std::shared_ptr<Dispatcher> dispatcher, LocalProxySettings settings);

// 05 REP 00 01 and a zero bound address and port.
std::array<std::uint8_t, 10> build_socks5_reply(std::uint8_t rep);
// 00 CD, the port and the IPv4 address.
std::array<std::uint8_t, 8> build_socks4_reply(std::uint8_t cd, std::uint16_t port,
                                               const asio::ip::address_v4& ip);

// A name holding a control character (a NUL, a line feed, an escape...) is no host name, and
// the system's resolver would not even see all of it (a C string ends at the NUL): the local
// proxies refuse such a destination with this error rather than judge one name and dial
// another.
IoError name_with_control_characters(std::string_view name);

// Builds the TCP Session of a local proxy connection and runs the dispatcher on it to the
// relay's end.
asio::awaitable<void> dispatch_proxy_stream(ProxyStreamPtr stream, SocketAddr client,
                                            SocketAddr local, SocksAddr destination,
                                            std::string_view inbound_tag, Dispatcher& dispatcher);

}  // namespace brimlet
