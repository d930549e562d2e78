// One TCP connection that the userspace stack accepted, as a byte stream.
//
//   std::size_t n = (co_await stream.read(buf)).value();   // 0: the application sent FIN
//   co_await stream.write(bytes);                           // waits for send-buffer room
//   co_await stream.shutdown();                             // our FIN after what is queued
//
// Back-pressure both ways: the receive window opens only as far as the reader consumes, and
// a write takes only what fits the stack's send buffer, waiting for acknowledgements
// otherwise. One read and one write may wait at the same time. A cancelled read or write
// (operation_aborted) consumes and queues nothing. Destroying the stream closes the
// connection: with a FIN when everything received was read, with a RST otherwise.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "brimlet/netstack/stack_error.h"
#include "vorn/result.h"

namespace brimlet::netstack {

class NetStack;
struct TcpConn;

class TcpStream {
 public:
  ~TcpStream();
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;

  // The address and port the application dialled.
  const asio::ip::tcp::endpoint& local_endpoint() const { return local_; }
  // The application's own address and port.
  const asio::ip::tcp::endpoint& remote_endpoint() const { return remote_; }

  // Waits for received bytes and copies what is there (at most buf.size()); 0 at the end of
  // the stream (or for an empty buf). kReset or kAborted when the connection broke.
  asio::awaitable<vorn::Result<std::size_t, StackError>> read(std::span<std::uint8_t> buf);
  // Queues a prefix of data (what fits the send buffer, at least one byte, waiting for room)
  // and starts sending it; returns its length. kClosed after shutdown or the end.
  asio::awaitable<vorn::Result<std::size_t, StackError>> write(std::span<const std::uint8_t> data);
  // Sends what is queued now.
  vorn::Result<void, StackError> flush();
  // Closes the sending direction after what is queued; reading goes on.
  asio::awaitable<vorn::Result<void, StackError>> shutdown();

 private:
  friend class NetStack;
  TcpStream(std::unique_ptr<TcpConn> conn, asio::ip::tcp::endpoint local,
            asio::ip::tcp::endpoint remote);

  std::unique_ptr<TcpConn> conn_;
  asio::ip::tcp::endpoint local_;
  asio::ip::tcp::endpoint remote_;
};

using TcpStreamPtr = std::unique_ptr<TcpStream>;

}  // namespace brimlet::netstack
