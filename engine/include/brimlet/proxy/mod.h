// The three interfaces that carry bytes between inbounds and outbounds: a byte stream
// (`ProxyStream`) for TCP-like connections, a datagram association (`OutboundDatagram`) that
// splits into a receiving and a sending half for UDP-like flows, and a socket binder
// (`BindSocket`). The dispatcher, the relay, the UDP session table and the DNS client work only
// against these; the TUN inbound, the local proxies, the direct outbound and the tunnel client
// implement them.
//
// Every operation is an awaitable on the engine's runtime. A cancelled operation (task
// aborted, lost race, timeout) throws asio::system_error(operation_aborted) and consumes
// nothing: a read or receive cancelled before it completed leaves the bytes for the next one.
// Everything else that fails is an IoError value.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "brimlet/io_error.h"
#include "brimlet/session.h"

namespace brimlet {

using Bytes = std::span<const std::uint8_t>;
using MutableBytes = std::span<std::uint8_t>;

// An owned, bidirectional byte stream. Whoever holds the box owns the connection; destroying
// it closes the connection. One read and one write may be in flight at the same time (from
// two coroutines of the same runtime); never two reads or two writes.
class ProxyStream {
 public:
  virtual ~ProxyStream() = default;

  // Reads what is available (at least one byte, waiting for it) into `buf`; 0 on success
  // means end of stream (or an empty `buf`).
  virtual asio::awaitable<IoResult<std::size_t>> read(MutableBytes buf) = 0;
  // Writes a prefix of `data` and returns its length (may be short; 0 only for empty data).
  virtual asio::awaitable<IoResult<std::size_t>> write(Bytes data) = 0;
  virtual asio::awaitable<IoResult<void>> flush() = 0;
  // Closes the write direction; reading goes on.
  virtual asio::awaitable<IoResult<void>> shutdown() = 0;
  // As write, for the slices taken in order. The default writes the first non-empty slice.
  virtual asio::awaitable<IoResult<std::size_t>> write_vectored(std::span<const Bytes> slices);
  // Whether write_vectored is better than one write per slice.
  virtual bool is_write_vectored() const { return false; }

  // Waiting to read without holding a buffer, for whoever keeps many idle streams (the
  // relay). Where can_wait_readable() holds, wait_readable() returns once a read would not
  // wait (bytes are there, the stream ended or failed; a failure may be reported by either),
  // and the next read or try_read finds what it saw; try_read() reads only what is there
  // now: nothing when a read would wait. A stream without it (the defaults) is read with a
  // buffer held across the wait.
  virtual bool can_wait_readable() const { return false; }
  virtual asio::awaitable<IoResult<void>> wait_readable();
  virtual std::optional<IoResult<std::size_t>> try_read(MutableBytes buf);
};
using ProxyStreamPtr = std::unique_ptr<ProxyStream>;

// The receiving half of a datagram association.
class OutboundDatagramRecvHalf {
 public:
  struct Received {
    std::size_t size = 0;  // bytes placed at the start of the buffer
    SocksAddr from;        // the sender to report for this datagram
  };
  virtual ~OutboundDatagramRecvHalf() = default;
  // Waits for one datagram. A datagram longer than `buf` is cut to its size.
  virtual asio::awaitable<IoResult<Received>> recv_from(MutableBytes buf) = 0;
};

// The sending half of a datagram association.
class OutboundDatagramSendHalf {
 public:
  virtual ~OutboundDatagramSendHalf() = default;
  // Sends `data` as one datagram to `target`; gives the count sent.
  virtual asio::awaitable<IoResult<std::size_t>> send_to(Bytes data, const SocksAddr& target) = 0;
  // After it, the half sends nothing more.
  virtual asio::awaitable<IoResult<void>> close() = 0;
};

using OutboundDatagramRecvHalfPtr = std::unique_ptr<OutboundDatagramRecvHalf>;
using OutboundDatagramSendHalfPtr = std::unique_ptr<OutboundDatagramSendHalf>;

struct DatagramHalves {
  OutboundDatagramRecvHalfPtr recv;
  OutboundDatagramSendHalfPtr send;
};

// A UDP-like association. Split it once; the halves are independent objects (one task may
// wait in recv_from while another sends) that share what the association holds, which is
// released when both are gone.
class OutboundDatagram {
 public:
  virtual ~OutboundDatagram() = default;
  // Consumes the association's content; call once, then drop the association.
  virtual DatagramHalves split() = 0;
};
using OutboundDatagramPtr = std::unique_ptr<OutboundDatagram>;

inline DatagramHalves split(OutboundDatagramPtr datagram) { return datagram->split(); }

// Attaches a freshly created (open, unbound) socket to a local address.
class BindSocket {
 public:
  virtual ~BindSocket() = default;
  // Fails with the operating system's error.
  virtual IoResult<void> bind(const SocketAddr& local) = 0;
};

// Binds a TCP socket before it connects.
class TcpSocketBinder final : public BindSocket {
 public:
  explicit TcpSocketBinder(asio::ip::tcp::socket& socket) : socket_(socket) {}
  IoResult<void> bind(const SocketAddr& local) override;

 private:
  asio::ip::tcp::socket& socket_;
};

// Binds a raw socket handle (the direct outbound's UDP sockets before they are registered).
class RawSocketBinder final : public BindSocket {
 public:
  explicit RawSocketBinder(int fd) : fd_(fd) {}
  IoResult<void> bind(const SocketAddr& local) override;

 private:
  int fd_;
};

}  // namespace brimlet
