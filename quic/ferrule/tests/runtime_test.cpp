/*
 * Checks the adapter that wraps asio UDP sockets for the endpoint. It covers wrapping on either
 * datapath, a receive that reports pending and then delivers once the waker fires, and a socket
 * error that is dropped while the receiver keeps waiting. Each test runs one coroutine through
 * run(). Small helpers bind loopback sockets, wrap them or throw, and pair a waker with the Notify
 * it signals.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "support/fixture.h"

namespace ferrule::test {
namespace {

using Udp = asio::ip::udp;

// Port 0 lets the kernel pick a free port, so tests read the real one back from local_endpoint().
Udp::socket bound(const asio::any_io_executor& ex) {
  return Udp::socket(ex, Udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
}

// Throws instead of returning the error, so callers need no CO_ASSERT; the exception text carries
// the wrap error.
std::unique_ptr<AsyncUdpSocket> wrap(AsyncRuntimeAdapter& rt, Udp::socket s, bool slow) {
  auto wrapped = rt.wrap_udp_socket_with_config(std::move(s), slow);
  if (!wrapped) throw std::runtime_error("wrap: " + wrapped.error().to_string());
  return std::move(*wrapped);
}

// A waker and the task side of it.
struct Wake {
  std::shared_ptr<vorn::async::Notify> notify = std::make_shared<vorn::async::Notify>();
  // Built from notify, so notify must be declared above it, because members are initialized in
  // declaration order.
  Waker waker{notify};
};

// Receive buffers for one message of either datapath.
struct RecvBufs {
  std::vector<uint8_t> storage = std::vector<uint8_t>(65536);
  // One span over all 64 KiB of storage, so any UDP payload fits in one message; meta has the
  // matching single entry.
  std::span<uint8_t> bufs[1] = {storage};
  ferrule::udp::RecvInfo meta[1];
};

TEST(Runtime, WrapsSocketsForEitherDatapath) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    AsyncRuntimeAdapter rt(ex);
    struct Case {
      const char* name;
      bool slow;
      bool through_default;  // wrap_udp_socket(), which is the fast datapath
      size_t segments;
    };
    // The test expects 32 segments on the fast datapath, whether it is reached through the default
    // call or the explicit flag, and 1 on the slow one.
    for (const Case c : {Case{"default", false, true, 32}, Case{"fast", false, false, 32}, Case{"slow", true, false, 1}}) {
      Udp::socket s = bound(ex);
      const uint16_t port = s.local_endpoint().port();
      auto wrapped = c.through_default ? rt.wrap_udp_socket(std::move(s)) : rt.wrap_udp_socket_with_config(std::move(s), c.slow);
      CO_ASSERT_TRUE(wrapped.has_value());
      EXPECT_EQ((*wrapped)->create_sender()->max_transmit_segments(), c.segments) << c.name;
      auto local = (*wrapped)->local_addr();
      CO_ASSERT_TRUE(local.has_value());
      EXPECT_EQ(*local, loopback(port)) << c.name;
    }
    // A default-constructed asio socket is not open, so wrapping it must fail with EBADF as the OS
    // error.
    auto closed = rt.wrap_udp_socket_with_config(Udp::socket(ex), false);
    CO_ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error().raw_os_error(), EBADF);
  }());
}

TEST(Runtime, AReceiverWaitsUntilADatagramArrives) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    AsyncRuntimeAdapter rt(ex);
    for (const bool slow : {false, true}) {
      auto rx = wrap(rt, bound(ex), slow);
      // The sender takes the other datapath, so each pass mixes fast and slow.
      auto tx = wrap(rt, bound(ex), !slow);
      const proto::SocketAddr from = *tx->local_addr();
      RecvBufs in;
      Wake wake;
      // Nothing has been sent yet, so this poll is pending, and it registers wake.waker, which the
      // wait below depends on to resume.
      EXPECT_FALSE(rx->poll_recv(wake.waker, in.bufs, in.meta).has_value());

      const std::vector<uint8_t> payload(1200, 7);
      auto sent = tx->create_sender()->poll_send(
          ferrule::udp::UdpTransmit{.destination = *rx->local_addr(), .contents = payload}, Waker());
      CO_ASSERT_TRUE(sent.has_value() && sent->has_value());
      EXPECT_EQ(**sent, 1u);

      co_await wake.notify->wait();
      auto got = rx->poll_recv(wake.waker, in.bufs, in.meta);
      CO_ASSERT_TRUE(got.has_value() && got->has_value());
      EXPECT_EQ(**got, 1u);
      EXPECT_EQ(in.meta[0].len, payload.size());
      EXPECT_EQ(in.meta[0].addr, from);
    }
  }());
}

// An error the socket reports that is not the endpoint's business (here the ICMP answer to a
// datagram sent to a closed port) is dropped, and the receiver goes on waiting.
TEST(Runtime, ADiscardedReceiveErrorKeepsTheReceiverWaiting) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    AsyncRuntimeAdapter rt(ex);
    Udp::socket peer = bound(ex);
    const Udp::endpoint peer_at = peer.local_endpoint();
    peer.close();  // nobody listens there now
    Udp::socket s = bound(ex);
    s.connect(peer_at);
    const uint8_t ping = 1;
    s.send(asio::buffer(&ping, 1));
    // Blocks until the socket is readable, so the ICMP refusal is already queued when the first
    // poll runs and the dropped-error path is really taken.
    s.wait(Udp::socket::wait_read);  // the refusal is waiting on the socket
    auto socket = wrap(rt, std::move(s), false);
    const proto::SocketAddr self = *socket->local_addr();

    RecvBufs in;
    Wake wake;
    auto first = socket->poll_recv(wake.waker, in.bufs, in.meta);
    EXPECT_FALSE(first.has_value()) << (first->has_value() ? "a datagram" : first->error().to_string());

    // The peer comes up: its datagram is received.
    Udp::socket back(ex, peer_at);
    back.send_to(asio::buffer("pong", 4), Udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), self.port()));
    // Each pending poll registers the waker again before waiting, and a wake without a datagram
    // simply loops; 100 rounds bound the test.
    for (int i = 0; i < 100; ++i) {
      auto r = socket->poll_recv(wake.waker, in.bufs, in.meta);
      if (!r) {
        co_await wake.notify->wait();
        continue;
      }
      CO_ASSERT_TRUE(r->has_value());
      EXPECT_EQ(in.meta[0].len, 4u);
      co_return;
    }
    ADD_FAILURE() << "the datagram did not arrive";
  }());
}

}  // namespace
}  // namespace ferrule::test
