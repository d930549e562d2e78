#include "brimlet/proxy/tcp_stream.h"

#include <sys/socket.h>

#include <cerrno>

#include <asio/experimental/as_tuple.hpp>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/use_awaitable.hpp>
#include <vector>

namespace brimlet {

namespace {
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
// Slices beyond this go in the next call; writev's own limit is far above it.
constexpr std::size_t kMaxSlices = 64;
}  // namespace

asio::awaitable<IoResult<std::size_t>> TcpStream::read(MutableBytes buf) {
  if (buf.empty()) co_return std::size_t{0};
  // The socket first: Asio reads at once only while it has had no sign that the socket ran
  // dry, and the end that wait_readable() peeked at is such a sign it will not repeat.
  if (std::optional<IoResult<std::size_t>> ready = try_read(buf)) co_return std::move(*ready);
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()), kTuple);
  if (ec == asio::error::eof) co_return std::size_t{0};
  rethrow_if_cancelled(ec);
  if (ec) co_return vorn::err(IoError::from_code(ec));
  co_return n;
}

asio::awaitable<IoResult<void>> TcpStream::wait_readable() {
  // A peek rather than a readiness wait: Asio reports readiness only to a wait already
  // queued when it arrives, while a receive first tries the socket itself.
  std::uint8_t byte = 0;
  auto [ec, n] = co_await socket_.async_receive(asio::buffer(&byte, 1),
                                                asio::socket_base::message_peek, kTuple);
  (void)n;
  if (ec == asio::error::eof) co_return IoResult<void>();
  rethrow_if_cancelled(ec);
  if (ec) co_return vorn::err(IoError::from_code(ec));
  co_return IoResult<void>();
}

std::optional<IoResult<std::size_t>> TcpStream::try_read(MutableBytes buf) {
  if (buf.empty()) return IoResult<std::size_t>(std::size_t{0});
  for (;;) {
    const ssize_t n = ::recv(socket_.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n >= 0) return IoResult<std::size_t>(static_cast<std::size_t>(n));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    return IoResult<std::size_t>(vorn::err(IoError::last_os_error()));
  }
}

asio::awaitable<IoResult<std::size_t>> TcpStream::write(Bytes data) {
  if (data.empty()) co_return std::size_t{0};
  auto [ec, n] = co_await socket_.async_write_some(asio::buffer(data.data(), data.size()), kTuple);
  rethrow_if_cancelled(ec);
  if (ec) co_return vorn::err(IoError::from_code(ec));
  co_return n;
}

asio::awaitable<IoResult<void>> TcpStream::flush() { co_return IoResult<void>(); }

asio::awaitable<IoResult<void>> TcpStream::shutdown() {
  std::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) co_return vorn::err(IoError::from_code(ec));
  co_return IoResult<void>();
}

asio::awaitable<IoResult<std::size_t>> TcpStream::write_vectored(std::span<const Bytes> slices) {
  std::vector<asio::const_buffer> bufs;
  bufs.reserve(std::min(slices.size(), kMaxSlices));
  for (const Bytes& s : slices) {
    if (bufs.size() == kMaxSlices) break;
    if (!s.empty()) bufs.emplace_back(s.data(), s.size());
  }
  if (bufs.empty()) co_return std::size_t{0};
  auto [ec, n] = co_await socket_.async_write_some(bufs, kTuple);
  rethrow_if_cancelled(ec);
  if (ec) co_return vorn::err(IoError::from_code(ec));
  co_return n;
}

}  // namespace brimlet
