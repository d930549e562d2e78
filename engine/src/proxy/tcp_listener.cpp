#include "brimlet/proxy/tcp_listener.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/socket_base.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <cstring>
#include <system_error>

#include "brimlet/proxy/direct_socket.h"
#include "registration_thread.h"

namespace brimlet {

namespace {
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
}  // namespace

IoResult<TcpListener> TcpListener::bind(const asio::any_io_executor& ex, const SocketAddr& addr) {
  const bool v6 = addr.ip.is_v6();
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return vorn::err(IoError::last_os_error());
  asio::ip::tcp::acceptor acceptor(ex);
  std::error_code ec;
  acceptor.assign(v6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return vorn::err(IoError::from_code(ec));
  }
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(addr.tcp(), ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return vorn::err(IoError::from_code(ec));
  return TcpListener(std::move(acceptor));
}

asio::awaitable<IoResult<TcpListener::Accepted>> TcpListener::accept() {
  // Accepted here rather than by Asio, so that the new socket's reactor record is made on the
  // registration thread (see registration_thread.h). The client's address comes with the
  // accept itself: asked for afterwards, it is gone for a client that reset the connection
  // while it waited in the backlog, and that one connection's end would be taken for the
  // listener's failure.
  for (;;) {
    sockaddr_storage peer{};
    socklen_t peer_size = sizeof peer;
    const int fd = ::accept4(acceptor_.native_handle(), reinterpret_cast<sockaddr*>(&peer),
                             &peer_size, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      if (error == EINTR) continue;
      // A connection that was reset in the backlog is no failure of the listener: as Asio
      // does, wait for the next one.
      if (error != EAGAIN && error != EWOULDBLOCK && error != ECONNABORTED && error != EPROTO) {
        co_return vorn::err(IoError::from_code(std::error_code(error, std::system_category())));
      }
      auto [ec] = co_await acceptor_.async_wait(asio::socket_base::wait_read, kTuple);
      rethrow_if_cancelled(ec);
      if (ec) co_return vorn::err(IoError::from_code(ec));
      continue;
    }
    asio::ip::tcp::socket socket(acceptor_.get_executor());
    std::error_code ec;
    assign_apart(socket, peer.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      co_return vorn::err(IoError::from_code(ec));
    }
    if (IoResult<void> opts = apply_socket_opts(socket); !opts) co_return vorn::err(opts.error());
    asio::ip::tcp::endpoint from;
    const std::size_t size = std::min<std::size_t>(peer_size, from.capacity());
    std::memcpy(from.data(), &peer, size);
    from.resize(size);
    co_return Accepted{std::make_unique<TcpStream>(std::move(socket)), SocketAddr(from)};
  }
}

SocketAddr TcpListener::local_addr() const {
  std::error_code ec;
  asio::ip::tcp::endpoint ep = acceptor_.local_endpoint(ec);
  return ec ? unspecified_bind_addr() : SocketAddr(ep);
}

void reset_on_close(asio::ip::tcp::socket& socket) {
  // Set behind Asio's back: a linger set through Asio is switched off again when the socket
  // is destroyed, which would turn the reset back into a graceful close.
  const ::linger zero{1, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_LINGER, &zero, sizeof zero);
}

}  // namespace brimlet
