// One TCP connection that the userspace stack accepted, as the engine's byte stream.
//
//   std::size_t n = (co_await stream.read(buf)).value();   // 0: the application sent FIN
//   co_await stream.write(bytes);                           // waits for send-buffer room
//   co_await stream.shutdown();                             // our FIN after what is queued
//
// Back-pressure both ways: the receive window opens only as far as the reader consumes, and
// a write takes only what fits the stack's send buffer, waiting for acknowledgements
// otherwise. One read and one write may wait at the same time. A cancelled read or write
// (operation_aborted) consumes and queues nothing. Destroying the stream closes the
// connection: with a FIN when everything received was read, with a RST otherwise. Failures
// read "connection reset" (the application reset it), "connection aborted" (the stack gave
// it up or ended), "connection closed for sending" (after shutdown or the end).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "brimlet/netstack/stack_error.h"
#include "brimlet/proxy/mod.h"

namespace brimlet::netstack {

class NetStack;
struct TcpConn;

class TcpStream final : public ProxyStream {
 public:
  ~TcpStream() override;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;

  // The address and port the application dialled.
  const asio::ip::tcp::endpoint& local_endpoint() const { return local_; }
  // The application's own address and port.
  const asio::ip::tcp::endpoint& remote_endpoint() const { return remote_; }

  // Waits for received bytes and copies what is there (at most buf.size()); 0 at the end of
  // the stream (or for an empty buf).
  asio::awaitable<IoResult<std::size_t>> read(MutableBytes buf) override;
  // Queues a prefix of data (what fits the send buffer, at least one byte, waiting for room)
  // and returns its length. What the writes of one turn of the executor queued goes out in
  // one go once that turn ends, in segments as full as the writes allow, or at once on flush().
  asio::awaitable<IoResult<std::size_t>> write(Bytes data) override;
  // Sends what is queued now.
  asio::awaitable<IoResult<void>> flush() override;
  // Closes the sending direction after what is queued; reading goes on.
  asio::awaitable<IoResult<void>> shutdown() override;
  bool can_wait_readable() const override { return true; }
  asio::awaitable<IoResult<void>> wait_readable() override;
  std::optional<IoResult<std::size_t>> try_read(MutableBytes buf) override;

 private:
  friend class NetStack;
  TcpStream(std::unique_ptr<TcpConn> conn, asio::ip::tcp::endpoint local,
            asio::ip::tcp::endpoint remote);
  void post_output(const asio::any_io_executor& ex);

  // Shared with a posted send, which may run after the stream is gone.
  std::shared_ptr<TcpConn> conn_;
  asio::ip::tcp::endpoint local_;
  asio::ip::tcp::endpoint remote_;
};

using TcpStreamPtr = std::unique_ptr<TcpStream>;

}  // namespace brimlet::netstack
