// The local SOCKS proxy on loopback (SOCKS4, SOCKS4a and SOCKS5; CONNECT only, no
// authentication), and the loopback TCP listener that it shares with the local HTTP proxy.
// Every accepted request becomes a TCP Session for the same dispatcher as the tunnel's own
// connections.
//
//   IoResult<TcpListener> bound = TcpListener::bind(ex, SocketAddr(loopback, 1086));
//   auto socks = std::make_shared<Socks5Listener>(std::move(*bound), dispatcher, tx.subscribe());
//   co_await socks->listen();                      // until shutdown or an accept error
//
// A failed handshake is answered with the protocol's refusal where there is one, logged once
// ("[SOCKS] 握手失败: {}") and the connection is reset. A connection that reached the
// dispatcher is closed gracefully when its relay ends, so the last bytes towards the client
// are never cut off by a reset.
#pragma once

#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "brimlet/io_error.h"
#include "brimlet/proxy/tcp_stream.h"
#include "brimlet/session.h"
#include "brimlet/shutdown_signal.h"

namespace brimlet {

class Dispatcher;

// A listening TCP socket registered with the runtime's reactor.
class TcpListener {
 public:
  struct Accepted {
    std::unique_ptr<TcpStream> stream;
    SocketAddr peer;
  };

  // A non-blocking, close-on-exec socket of the address's family with address reuse, bound
  // and listening with the system's maximum backlog. Fails with the system's error.
  static IoResult<TcpListener> bind(const asio::any_io_executor& ex, const SocketAddr& addr);

  // The next connection, with TCP keep-alive on. Fails with the system's error, also when
  // keep-alive cannot be set (the connection is then closed).
  asio::awaitable<IoResult<Accepted>> accept();

  SocketAddr local_addr() const;

 private:
  explicit TcpListener(asio::ip::tcp::acceptor acceptor) : acceptor_(std::move(acceptor)) {}
  asio::ip::tcp::acceptor acceptor_;
};

// Makes the next close of `socket` a reset (zero linger): for connections refused during
// their handshake.
void reset_on_close(asio::ip::tcp::socket& socket);

// What the local SOCKS and HTTP proxies share: the listening socket, the dispatcher their
// connections go to, the shutdown subscription and the accept loop.
class LocalProxyListener {
 public:
  LocalProxyListener(TcpListener listener, std::shared_ptr<Dispatcher> dispatcher,
                     ShutdownReceiver shutdown);

  const SocketAddr& local_addr() const { return local_; }

 protected:
  // What one proxy's accept loop logs (each text takes the listening address) and names.
  struct AcceptLoopTexts {
    const char* log_target;
    const char* listening;
    const char* stopping;
    const char* exited;
    const char* failed;  // takes the accept error
    const char* task_name;
  };
  using ConnectionHandler = asio::awaitable<void> (*)(std::unique_ptr<TcpStream> stream,
                                                      SocketAddr peer,
                                                      std::shared_ptr<Dispatcher> dispatcher);

  // One independent `handle` task per accepted connection, until the shutdown signal or an
  // accept error.
  asio::awaitable<void> accept_loop(const AcceptLoopTexts& texts, ConnectionHandler handle);

 private:
  TcpListener listener_;
  SocketAddr local_;
  std::shared_ptr<Dispatcher> dispatcher_;
  ShutdownReceiver shutdown_;
};

class Socks5Listener : public LocalProxyListener {
 public:
  using LocalProxyListener::LocalProxyListener;

  // The accept loop: one independent task per connection (`run_socks5`), until the shutdown
  // signal or an accept error. Call once; the listener must outlive it.
  asio::awaitable<void> listen();
};

// What a successful handshake asks for.
struct ProxyRequest {
  SocksAddr destination;
  std::string_view inbound_tag;  // "socks5" or "socks4"
};

// Reads one request and writes the protocol's reply; on success the success reply has been
// sent and the stream carries the application's bytes from here on. Fails with the texts of
// the protocol (e.g. "不支持的认证方式", "仅支持 CONNECT 命令", "SOCKS 字符串过长").
asio::awaitable<IoResult<ProxyRequest>> socks_handshake(TcpStream& stream);

// One connection: handshake, then dispatch until the relay ends. A failed handshake is
// logged and the connection reset.
asio::awaitable<void> run_socks5(std::unique_ptr<TcpStream> stream, SocketAddr client,
                                 std::shared_ptr<Dispatcher> dispatcher);

// 05 REP 00 01 and a zero bound address and port.
std::array<std::uint8_t, 10> build_socks5_reply(std::uint8_t rep);
// 00 CD, the port and the IPv4 address.
std::array<std::uint8_t, 8> build_socks4_reply(std::uint8_t cd, std::uint16_t port,
                                               const asio::ip::address_v4& ip);

// Builds the TCP Session of a local proxy connection and runs the dispatcher on it to the
// relay's end.
asio::awaitable<void> dispatch_proxy_stream(ProxyStreamPtr stream, SocketAddr client,
                                            SocketAddr local, SocksAddr destination,
                                            std::string_view inbound_tag, Dispatcher& dispatcher);

}  // namespace brimlet
