// The engine's loopback TCP listener, which the local SOCKS and HTTP proxies accept on.
//
//   IoResult<TcpListener> bound = TcpListener::bind(ex, SocketAddr(loopback, 1086));
//   IoResult<TcpListener::Accepted> next = co_await bound->accept();
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <memory>

#include "brimlet/io_error.h"
#include "brimlet/proxy/tcp_stream.h"
#include "brimlet/session.h"

namespace brimlet {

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

}  // namespace brimlet
