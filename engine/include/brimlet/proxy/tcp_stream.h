// The platform's TCP stream as a ProxyStream: accepted sockets of the local proxies and the
// direct outbound's dialled connections.
#pragma once

#include <asio/ip/tcp.hpp>

#include "brimlet/proxy/mod.h"

namespace brimlet {

class TcpStream final : public ProxyStream {
 public:
  explicit TcpStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  asio::ip::tcp::socket& socket() { return socket_; }

  asio::awaitable<IoResult<std::size_t>> read(MutableBytes buf) override;
  asio::awaitable<IoResult<std::size_t>> write(Bytes data) override;
  // The kernel sends on its own; nothing is held back here.
  asio::awaitable<IoResult<void>> flush() override;
  asio::awaitable<IoResult<void>> shutdown() override;
  asio::awaitable<IoResult<std::size_t>> write_vectored(std::span<const Bytes> slices) override;
  bool is_write_vectored() const override { return true; }
  bool can_wait_readable() const override { return true; }
  // Peeks at one byte: nothing is taken from the socket.
  asio::awaitable<IoResult<void>> wait_readable() override;
  std::optional<IoResult<std::size_t>> try_read(MutableBytes buf) override;

 private:
  asio::ip::tcp::socket socket_;
};

}  // namespace brimlet
