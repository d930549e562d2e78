/*
 * Tests TcpStream over real loopback TCP connections, and the socket binders. Each scenario is a
 * coroutine that returns either the text the exchange should produce or a description of the first
 * step that failed. testing::run's result is then checked with one EXPECT_EQ, so a failure shows
 * its cause. connected_pair supplies both ends, and read_some_text and write_text drive the plain
 * peer socket.
 */
#include "brimlet/proxy/tcp_stream.h"

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <string>

#include "brimlet/sniff.h"
#include "support/coro.h"
#include "vorn/async/time.h"

namespace brimlet {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

// ours is the accepted end under test; theirs is the plain client socket acting as the peer.
struct Pair {
  std::unique_ptr<TcpStream> ours;
  tcp::socket theirs;
};

// The connect is awaited before the accept, so the accept picks up the already established
// connection. The acceptor is dropped on return without affecting either socket.
asio::awaitable<Pair> connected_pair() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(ex);
  co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  tcp::socket accepted = co_await acceptor.async_accept(asio::use_awaitable);
  co_return Pair{std::make_unique<TcpStream>(std::move(accepted)), std::move(client)};
}

// A single read of up to 64 bytes returns only what has arrived by then.
asio::awaitable<std::string> read_some_text(tcp::socket& s) {
  std::string buf(64, '\0');
  std::size_t n = co_await s.async_read_some(asio::buffer(buf), asio::use_awaitable);
  buf.resize(n);
  co_return buf;
}

// text is taken by value so the buffer outlives the awaited write.
asio::awaitable<void> write_text(tcp::socket& s, std::string text) {
  co_await asio::async_write(s, asio::buffer(text), asio::use_awaitable);
}

asio::awaitable<std::string> exchange() {
  Pair p = co_await connected_pair();
  const std::string a = "ab", b = "cd";
  // The empty middle slice must be skipped: 2 + 0 + 2 gives the 4 bytes checked below.
  const Bytes slices[] = {{reinterpret_cast<const std::uint8_t*>(a.data()), a.size()},
                          {},
                          {reinterpret_cast<const std::uint8_t*>(b.data()), b.size()}};
  auto n = co_await p.ours->write_vectored(slices);
  if (!n || *n != 4) co_return "vectored write failed";
  // Shutting down our sending side must still let the peer reply and let us read that reply.
  auto shut = co_await p.ours->shutdown();
  if (!shut) co_return "shutdown failed";
  std::string got = co_await read_some_text(p.theirs);
  co_await write_text(p.theirs, "reply");
  // Half-closing the peer's side gives ours an end of stream after "reply".
  p.theirs.shutdown(tcp::socket::shutdown_send);
  std::vector<std::uint8_t> buf(16);
  auto r = co_await p.ours->read(buf);
  if (!r) co_return "read failed";
  got += "|" + std::string(buf.begin(), buf.begin() + *r);
  // A zero count, not an error, marks the end of the stream.
  auto eof = co_await p.ours->read(buf);
  if (!eof || *eof != 0) co_return "no end of stream";
  co_return got;
}

TEST(TcpStream, WritesVectoredShutsDownAndReadsToTheEnd) {
  EXPECT_EQ(testing::run(exchange()), "abcd|reply");
}

// Sniffing a silent client on a real socket: the wait is cancelled, and the bytes the client
// sends afterwards are read normally.
asio::awaitable<std::string> sniff_silent_client() {
  Pair p = co_await connected_pair();
  Session session;
  session.destination = SocksAddr(asio::ip::make_address("127.0.0.1"), 443);
  SniffSettings settings;
  // The client stays silent, so the 20 ms sniff wait runs out and the destination must stay the IP
  // address rather than becoming a domain.
  settings.wait = 20ms;
  ProxyStreamPtr stream = co_await sniff_destination(std::move(p.ours), session, settings);
  if (session.destination.is_domain()) co_return "destination changed";
  // Written only after sniffing returned, so the stream it handed back must deliver every byte of
  // the cancelled read.
  co_await write_text(p.theirs, "late bytes");
  std::vector<std::uint8_t> buf(64);
  auto n = co_await stream->read(buf);
  if (!n) co_return n.error().message();
  co_return std::string(buf.begin(), buf.begin() + *n);
}

TEST(TcpStream, ReadCancelledBySniffingLosesNothing) {
  EXPECT_EQ(testing::run(sniff_silent_client()), "late bytes");
}

// A readiness wait takes nothing from the socket, and the read after it finds what the wait
// saw at once, the end of the stream included.
asio::awaitable<std::string> wait_then_read() {
  Pair p = co_await connected_pair();
  std::vector<std::uint8_t> buf(64);
  // Before the peer writes, the non-blocking read must find nothing.
  if (p.ours->try_read(buf)) co_return "try_read found bytes on a quiet socket";
  co_await write_text(p.theirs, "data");
  // The outer result is false on timeout; the inner one is the readiness itself, and both must
  // hold.
  auto ready = co_await vorn::async::timeout(5s, p.ours->wait_readable());
  if (!ready || !*ready) co_return "no readiness for bytes";
  auto n = co_await p.ours->read(buf);
  if (!n) co_return n.error().message();
  std::string got(buf.begin(), buf.begin() + *n);
  p.theirs.shutdown(tcp::socket::shutdown_send);
  ready = co_await vorn::async::timeout(5s, p.ours->wait_readable());
  if (!ready || !*ready) co_return "no readiness for the end";
  // A 1 s limit: once readiness for the end was seen, the read must return at once with 0.
  auto end = co_await vorn::async::timeout(1s, p.ours->read(buf));
  if (!end) co_return "the read after the end's readiness waited";
  if (!*end || **end != 0) co_return "no end of stream";
  co_return got;
}

TEST(TcpStream, ReadinessWaitsLeaveTheBytesForTheRead) {
  EXPECT_EQ(testing::run(wait_then_read()), "data");
}

TEST(BindSocket, BindsOrReportsTheSystemError) {
  asio::io_context io;
  tcp::socket a(io, tcp::v4());
  TcpSocketBinder binder(a);
  // Port 0 lets the kernel choose; taken records the endpoint actually bound.
  ASSERT_TRUE(binder.bind(SocketAddr(asio::ip::make_address("127.0.0.1"), 0)));
  const SocketAddr taken(a.local_endpoint());

  tcp::socket b(io, tcp::v4());
  // A second socket binding that same address and port must report EADDRINUSE as a system error.
  auto in_use = RawSocketBinder(b.native_handle()).bind(taken);
  ASSERT_FALSE(in_use);
  EXPECT_EQ(in_use.error().code(), std::error_code(EADDRINUSE, std::system_category()));

  // An IPv4 socket given an IPv6 address must fail; only the failure is checked, not its code.
  auto wrong_family = RawSocketBinder(b.native_handle()).bind(SocketAddr(asio::ip::make_address("::1"), 0));
  EXPECT_FALSE(wrong_family);

  tcp::socket closed(io);
  // A socket that was never opened cannot bind.
  EXPECT_FALSE(TcpSocketBinder(closed).bind(SocketAddr()));
}

}  // namespace
}  // namespace brimlet
