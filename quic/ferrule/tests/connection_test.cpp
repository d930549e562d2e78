/*
 * Tests a client connection against an API test server: handshake failures, closing by either side
 * or by idle timeout, waiting for stream credit, the figures a live connection reports, and
 * concurrent use from many threads. Two wrappers reach into the driver: FreezableRuntime stops
 * timers from firing, and BurstSocket turns one received datagram into a coalesced burst. Together
 * they let a test show that a connection takes a burst longer than one poll with no timer and no
 * new datagram waking it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "support/connected.h"
#include "support/fixture.h"

namespace ferrule::test {
namespace {

const std::vector<uint8_t> kDone = {'d', 'o', 'n', 'e'};

// try_from is dereferenced unchecked, so only durations that IdleTimeout accepts may be passed.
proto::TransportConfig idle_after(std::chrono::milliseconds idle) {
  proto::TransportConfig t;
  t.max_idle_timeout = *proto::IdleTimeout::try_from(idle);
  return t;
}

TEST(Connection, HandshakeFailureResolvesToTheError) {
  struct Case {
    const char* name;
    bool refuse;
    bool wrong_name;
  };
  for (const Case c : {Case{"refused", true, false}, Case{"certificate for another name", false, true}}) {
    vorn::peers::ApiOptions o;
    auto server = api_server(o);
    if (c.refuse) server->refuse_handshakes(1);
    // The port and flag are passed as coroutine arguments, not captured, since captures of a
    // temporary coroutine lambda would be gone once the lambda object is destroyed.
    run([](uint16_t port, bool wrong_name) -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      Endpoint ep = client_endpoint(ex, api_client_config());
      // The good certificate does not name 192.0.2.1.
      auto conn = co_await connect(ep, loopback(port), wrong_name ? "192.0.2.1" : "127.0.0.1");
      // Only failure is checked, not which error it was.
      EXPECT_FALSE(conn.has_value());
    }(server->port(), c.wrong_name));
  }
}

// A handshake given up (here by a timeout around it) must not linger until its idle timeout:
// it would keep the endpoint's driver and socket alive all that time.
TEST(Connection, AbandonedHandshakeClosesItsConnection) {
  auto server = api_server();
  // With the server black-holed the handshake cannot complete, so the wait below must time out.
  server->set_black_hole(true);
  run([](uint16_t port) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto control = FaultySocket::control();
    {
      proto::TransportConfig t = idle_after(120s);
      // The small initial RTT makes the probe timeouts, and so the drain period, short.
      t.initial_rtt = 50ms;  // a short close period
      Endpoint ep = FaultySocket::endpoint(ex, api_client_config(t), control);
      auto connecting = ep.connect(loopback(port), "127.0.0.1");
      CO_ASSERT_TRUE(connecting.has_value());
      // Dropping the connect future after the timeout is what abandons the handshake.
      auto r = co_await vorn::async::timeout(200ms, std::move(*connecting).wait());
      CO_ASSERT_FALSE(r.has_value());
      // Right after the timeout the connection still exists; it goes away only later.
      EXPECT_EQ(ep.open_connections(), 1u);
    }
    // Closed, drained after three probe timeouts, and with it the endpoint.
    auto gone = co_await vorn::async::timeout(30s, control->destroyed.recv());
    EXPECT_TRUE(gone.has_value());
  }(server->port()));
}

TEST(Connection, LocalCloseEndsEveryOperationTheSameWay) {
  auto server = api_server();
  run(with_connection(server->port(), [](Endpoint&, Connection& conn) -> asio::awaitable<void> {
    auto streams = co_await conn.open_bi();
    CO_ASSERT_TRUE(streams.has_value());
    EXPECT_FALSE(conn.close_reason().has_value());

    conn.close(VarInt::from_u32(7), kDone);
    // closed() is awaited twice to show that the close error is reported again to each caller
    // rather than used up.
    for (int i = 0; i < 2; ++i) {
      ConnectionError e = co_await conn.closed();
      EXPECT_TRUE(e.is<ConnectionError::LocallyClosed>());
      EXPECT_EQ(e.to_string(), "closed");
    }
    // Opening and accepting after the close fail as well, with the same local close.
    auto more = co_await conn.open_bi();
    CO_ASSERT_FALSE(more.has_value());
    EXPECT_TRUE(more.error().is<ConnectionError::LocallyClosed>());
    auto uni = co_await conn.accept_uni();
    EXPECT_FALSE(uni.has_value());

    // Streams opened before the close fail too: writes report a lost connection, and reads carry
    // the connection error that ended them.
    auto& [send, recv] = *streams;
    const uint8_t byte = 1;
    auto w = co_await send.write_all(std::span(&byte, 1));
    CO_ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().to_string(), "connection lost");
    auto r = co_await recv.read_chunk();
    CO_ASSERT_FALSE(r.has_value());
    const auto* lost = r.error().get_if<ReadError::ConnectionLost>();
    CO_ASSERT_TRUE(lost != nullptr);
    EXPECT_TRUE(lost->error.is<ConnectionError::LocallyClosed>());
  }));
}

TEST(Connection, PeerCloseIsReported) {
  auto server = api_server();
  run(with_connection(*server, [](vorn::peers::ApiServer& server, Connection& conn) -> asio::awaitable<void> {
    // The server closes with code 42, which reaches the client as an application close.
    server.close_connections(42, "bye");
    ConnectionError e = co_await conn.closed();
    const auto* app = e.get_if<proto::ApplicationClose>();
    CO_ASSERT_TRUE(app != nullptr);
    EXPECT_EQ(app->error_code.value(), 42u);
    auto uni = co_await conn.accept_uni();
    CO_ASSERT_FALSE(uni.has_value());
    // accept_uni fails with the same text that closed() gave.
    EXPECT_EQ(uni.error().to_string(), e.to_string());
  }));
}

TEST(Connection, IdleTimeoutEndsTheConnection) {
  CaptureLogger log;
  auto server = api_server();
  run([](vorn::peers::ApiServer& server, CaptureLogger& log) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // A 500 ms idle timeout keeps the test short.
    Endpoint ep = client_endpoint(ex, api_client_config(idle_after(500ms)));
    auto conn = co_await connect(ep, loopback(server.port()));
    CO_ASSERT_TRUE(conn.has_value());
    auto streams = co_await conn->open_bi();
    CO_ASSERT_TRUE(streams.has_value());
    // Once the server is black-holed, nothing keeps the connection alive, so its idle timeout must
    // end it.
    server.set_black_hole(true);
    ConnectionError e = co_await conn->closed();
    EXPECT_TRUE(e.is<ConnectionError::TimedOut>()) << e.to_string();
    // The exact log line is checked, so changing its text breaks this test.
    EXPECT_TRUE(log.contains("[ferrule] idle timeout fired, killing connection"));
    auto r = co_await streams->second.read_chunk();
    CO_ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "connection lost");
    const auto* lost = r.error().get_if<ReadError::ConnectionLost>();
    CO_ASSERT_TRUE(lost != nullptr);
    EXPECT_TRUE(lost->error.is<ConnectionError::TimedOut>());
  }(*server, log));
}

TEST(Connection, OpenBiWaitsForStreamCredit) {
  vorn::peers::ApiOptions o;
  // The server grants one bidirectional stream, and replies give the client a stream to finish.
  o.quic.max_streams_bidi = 1;
  o.default_answer = vorn::peers::Answer::reply();
  auto server = api_server(o);
  run(with_connection(server->port(), [](Endpoint&, Connection& conn) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto first = co_await conn.open_bi();
    CO_ASSERT_TRUE(first.has_value());
    // No credit for a second stream while the first is open.
    auto blocked = co_await vorn::async::timeout(300ms, conn.open_bi());
    EXPECT_FALSE(blocked.has_value());

    // Spawned so it can wait for credit while the first stream is used and closed.
    auto second = vorn::async::spawn(ex, conn.open_bi(), "second");
    const std::string req = frame(message(vorn::VPN_NODES, "r1"));
    auto& [send, recv] = *first;
    CO_ASSERT_TRUE(co_await send.write_all(std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size())));
    CO_ASSERT_TRUE(send.finish().has_value());
    // read_to_end accepts at most 1 MiB.
    auto reply = co_await recv.read_to_end(1 << 20);
    CO_ASSERT_TRUE(reply.has_value());
    // The answered stream is done on both sides; the server's MAX_STREAMS wakes the waiter.
    auto opened = co_await vorn::async::timeout(10s, second.join());
    CO_ASSERT_TRUE(opened.has_value() && opened->has_value());
    EXPECT_TRUE((**opened).has_value());
    // Index 1 is the client's second bidirectional stream.
    EXPECT_EQ((**opened)->first.id().index(), 1u);
    conn.close(VarInt::from_u32(0), kDone);
  }));
}

TEST(Connection, FiguresOfALiveConnection) {
  auto server = api_server();
  run([](uint16_t port) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Endpoint ep = client_endpoint(ex, api_client_config());
    auto a = co_await connect(ep, loopback(port));
    auto b = co_await connect(ep, loopback(port));
    CO_ASSERT_TRUE(a.has_value() && b.has_value());
    CO_ASSERT_TRUE((co_await exchange(*a, message(vorn::VPN_NODES, "r"))).has_value());
    // Two connections from one endpoint have different stable ids, while a copy of a Connection
    // keeps its id.
    EXPECT_NE(a->stable_id(), b->stable_id());
    EXPECT_EQ(Connection(*a).stable_id(), a->stable_id());
    EXPECT_GT(a->rtt().count(), 0);
    const ConnectionStats s = a->stats();
    EXPECT_GT(s.udp_tx.datagrams, 0u);
    EXPECT_GT(s.udp_rx.datagrams, 0u);
    // 1200 bytes is the smallest UDP payload QUIC allows for a path.
    EXPECT_GE(s.path.current_mtu, 1200u);
    EXPECT_GT(s.max_data, 0u);
    EXPECT_GT(s.data_sent, 0u);
    // Nothing in this test changes the send window, so it must still be the default.
    EXPECT_EQ(s.send_window, proto::TransportConfig().send_window);
    auto alpn = a->handshake_data();
    CO_ASSERT_TRUE(alpn.has_value() && alpn->protocol.has_value());
    // The negotiated ALPN protocol must be the one the client asked for.
    EXPECT_EQ(alpn->protocol->as_string_view(), "vornvpn");
    a->close(VarInt::from_u32(0), kDone);
    b->close(VarInt::from_u32(0), kDone);
  }(server->port()));
}

// Timers that stop firing while frozen; everything else is the real runtime's.
class FreezableRuntime final : public Runtime {
 public:
  explicit FreezableRuntime(std::shared_ptr<AsyncRuntimeAdapter> real) : real_(std::move(real)) {}
  std::unique_ptr<AsyncTimer> new_timer(Instant deadline) override {
    // Every timer shares the runtime's frozen flag, so freeze() also reaches timers made earlier.
    return std::make_unique<Timer>(real_->new_timer(deadline), frozen_);
  }
  void spawn(asio::awaitable<void> task, std::string name) override { real_->spawn(std::move(task), std::move(name)); }
  vorn::Result<std::unique_ptr<AsyncUdpSocket>, IoError> wrap_udp_socket_with_config(asio::ip::udp::socket socket,
                                                                                     bool slow) override {
    return real_->wrap_udp_socket_with_config(std::move(socket), slow);
  }
  Instant now() const override { return real_->now(); }
  std::string debug_string() const override { return "FreezableRuntime"; }
  void freeze() { frozen_->store(true); }

 private:
  class Timer final : public AsyncTimer {
   public:
    Timer(std::unique_ptr<AsyncTimer> inner, std::shared_ptr<std::atomic<bool>> frozen)
        : inner_(std::move(inner)), frozen_(std::move(frozen)) {}
    // A new deadline also cancels a wait the real timer has outstanding.
    void reset(Instant deadline) override { inner_->reset(deadline); }
    // While frozen, poll reports not due and never reaches the real timer, so no new wait is armed
    // through it.
    bool poll(const Waker& waker) override { return !frozen_->load() && inner_->poll(waker); }

   private:
    std::unique_ptr<AsyncTimer> inner_;
    std::shared_ptr<std::atomic<bool>> frozen_;
  };

  std::shared_ptr<AsyncRuntimeAdapter> real_;
  std::shared_ptr<std::atomic<bool>> frozen_ = std::make_shared<std::atomic<bool>>(false);
};

// Once armed, hands over the next datagram it receives as one message holding `copies` of it
// (as receive offload coalesces a sender's datagrams), and from then on nothing at all.
class BurstSocket final : public AsyncUdpSocket {
 public:
  // Shared by the test and the socket; the test arms it and the socket disarms it and goes silent.
  struct Control {
    std::atomic<size_t> copies{0};  // armed while not 0
    std::atomic<bool> silent{false};
  };
  BurstSocket(std::unique_ptr<AsyncUdpSocket> inner, std::shared_ptr<Control> control)
      : inner_(std::move(inner)), control_(std::move(control)) {}

  std::unique_ptr<UdpSender> create_sender() override { return inner_->create_sender(); }
  Poll<vorn::Result<size_t, IoError>> poll_recv(const Waker& waker, std::span<const std::span<uint8_t>> bufs,
                                                std::span<udp::RecvInfo> meta) override {
    for (;;) {
      auto r = inner_->poll_recv(waker, bufs, meta);
      // A pending poll, an error or any poll while not silent takes this branch; data received
      // while silent falls through and is dropped.
      if (!r || !*r || !control_->silent.load()) {
        const size_t copies = control_->copies.exchange(0);
        if (copies == 0 || !r || !*r) return r;
        control_->silent.store(true);
        // The size of one datagram: stride when the receive was coalesced, capped at len; stride
        // 1200 with len 3600 gives 1200.
        const size_t len = meta[0].stride > 0 ? std::min(meta[0].stride, meta[0].len) : meta[0].len;
        // The number of copies is bounded by what fits in the first buffer; 100 copies of 500
        // bytes in a 40000-byte buffer gives 80.
        const size_t n = std::min(copies, bufs[0].size() / len);
        for (size_t i = 1; i < n; ++i) std::memcpy(bufs[0].data() + i * len, bufs[0].data(), len);
        // Reported as one message of n segments with stride len, the shape receive offload gives
        // to n datagrams from one sender.
        meta[0].len = n * len;
        meta[0].stride = len;
        return size_t{1};
      }
      // Silent: what arrives is dropped, and the real socket is asked again until it has
      // nothing (so that it waits for readiness).
    }
  }
  vorn::Result<proto::SocketAddr, IoError> local_addr() const override { return inner_->local_addr(); }
  // Room for the burst in every receive buffer.
  size_t max_receive_segments() const override { return 64; }
  bool may_fragment() const override { return inner_->may_fragment(); }

 private:
  std::unique_ptr<AsyncUdpSocket> inner_;
  std::shared_ptr<Control> control_;
};

// More datagrams than one driver poll takes arrive at once, and then nothing more: no new
// datagram and no timer wakes the connection, so it must go on by itself until all are taken.
TEST(Connection, BurstLongerThanOnePollIsTakenWithoutAnyOtherWakeUp) {
  auto server = api_server();
  run([](uint16_t port) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // The real adapter is wrapped so this connection's timers can be frozen while everything else
    // runs as usual.
    auto runtime = std::make_shared<FreezableRuntime>(std::make_shared<AsyncRuntimeAdapter>(ex));
    auto control = std::make_shared<BurstSocket::Control>();
    // Port 0 lets the system choose a free local port.
    asio::ip::udp::socket s(ex, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    auto wrapped = runtime->wrap_udp_socket_with_config(std::move(s), false);
    CO_ASSERT_TRUE(wrapped.has_value());
    auto ep = Endpoint::new_with_abstract_socket(
        proto::EndpointConfig(), std::make_unique<BurstSocket>(std::move(*wrapped), control), runtime);
    CO_ASSERT_TRUE(ep.has_value());
    ep->set_default_client_config(api_client_config());
    auto conn = co_await connect(*ep, loopback(port));
    CO_ASSERT_TRUE(conn.has_value());
    // Let the handshake's last packets and their acknowledgements settle.
    co_await vorn::async::sleep(300ms);

    constexpr size_t kCopies = 100;
    // Timers are frozen before the burst is armed, so none can wake the connection while it takes
    // the burst.
    runtime->freeze();
    control->copies = kCopies;
    const uint64_t before = conn->stats().udp_rx.datagrams;
    // Something the server answers (at least with an ACK), which becomes the burst.
    auto opened = co_await conn->open_bi();
    CO_ASSERT_TRUE(opened.has_value());
    const std::vector<uint8_t> two = {0, 0};
    CO_ASSERT_TRUE((co_await opened->first.write_all(two)).has_value());
    // The test expects every copy to be counted in udp_rx.datagrams, so all 100 must be taken for
    // this to hold.
    const bool all = co_await eventually([&] { return conn->stats().udp_rx.datagrams >= before + kCopies; });
    EXPECT_TRUE(all) << conn->stats().udp_rx.datagrams - before << " of " << kCopies << " datagrams taken";
  }(server->port()));
}

// The local service runs its drivers and callers on several threads at once.
TEST(Connection, ManyStreamsFromManyTasksOnAMultiThreadedRuntime) {
  auto server = api_server();
  run_multi(with_connection(server->port(), [](Endpoint& ep, Connection& conn) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<vorn::async::JoinHandle<bool>> tasks;
    // Forty tasks share one connection, each through its own copy of the Connection handle.
    for (int i = 0; i < 40; ++i) {
      tasks.push_back(vorn::async::spawn(
          ex,
          [](Connection c, int i) -> asio::awaitable<bool> {
            auto reply = co_await exchange(c, message(vorn::VPN_NODES, "r" + std::to_string(i)));
            // Each task checks that the reply carries its own request id, so replies crossed
            // between streams fail the test.
            co_return reply.has_value() && reply->request_id() == "r" + std::to_string(i);
          }(conn, i),
          "exchange"));
    }
    for (auto& t : tasks) {
      auto ok = co_await t.join();
      EXPECT_TRUE(ok.has_value() && *ok);
    }
    conn.close(VarInt::from_u32(0), kDone);
    // After the close, the endpoint must become idle within 10 seconds.
    auto idle = co_await vorn::async::timeout(10s, ep.wait_idle());
    EXPECT_TRUE(idle.has_value());
  }));
}

}  // namespace
}  // namespace ferrule::test
