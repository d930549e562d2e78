/*
 * Exercises the endpoint on its own: how connect() refuses and with what reason, an endpoint whose
 * driver runs before creation returns, dual-stack sockets, a hook on the raw socket, and how the
 * driver ends when handles drop or the socket reports errors. Endpoints made through FaultySocket
 * share a control object with the test. Through it the test injects receive errors and learns, via
 * its destroyed channel, when the socket has been torn down. Tests that need a peer start
 * api_server() before run() and pass its port into the coroutine.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <cerrno>

#include "support/fixture.h"

namespace ferrule::test {
namespace {

// Reason bytes sent with each close in this file.
const std::vector<uint8_t> kDone = {'d', 'o', 'n', 'e'};

TEST(Endpoint, ConnectFailsAtOnceWithTheReason) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Nothing sets a default client config yet, so the first connect() fails for that reason
    // alone.
    auto ep = Endpoint::client_with_udp_config(ex, loopback(0), false);
    CO_ASSERT_TRUE(ep.has_value());
    const proto::SocketAddr server = loopback(4433);

    auto no_config = ep->connect(server, "127.0.0.1");
    CO_ASSERT_FALSE(no_config.has_value());
    EXPECT_EQ(no_config.error().to_string(), "no default client config");

    ep->set_default_client_config(api_client_config());
    struct Case {
      proto::SocketAddr remote;
      std::string name;
      std::string error;
    };
    // Each case is refused synchronously, before any packet is sent: an IPv6 remote on an endpoint
    // bound to an IPv4 loopback address, port 0, and an invalid server name.
    const Case cases[] = {
        {*proto::SocketAddr::parse("[::1]:4433"), "127.0.0.1", "invalid remote address: [::1]:4433"},
        {loopback(0), "127.0.0.1", "invalid remote address: 127.0.0.1:0"},
        {server, "bad name!", "invalid server name: bad name!"},
    };
    for (const Case& c : cases) {
      auto r = ep->connect(c.remote, c.name);
      CO_ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().to_string(), c.error);
    }

    // After close() connect() reports "endpoint stopping" rather than validating its arguments.
    ep->close(VarInt::from_u32(0), kDone);
    auto stopping = ep->connect(server, "127.0.0.1");
    CO_ASSERT_FALSE(stopping.has_value());
    EXPECT_EQ(stopping.error().to_string(), "endpoint stopping");
  }());
}

// Runs each spawned task up to its first wait before spawn() returns, as a runtime whose
// other threads are idle may do; everything else is the real runtime's.
class EagerRuntime final : public Runtime {
 public:
  // Timers, sockets and the clock come from the real runtime; only spawn() behaves differently.
  explicit EagerRuntime(std::shared_ptr<AsyncRuntimeAdapter> real) : real_(std::move(real)) {}
  std::unique_ptr<AsyncTimer> new_timer(Instant deadline) override { return real_->new_timer(deadline); }
  // The task is queued on the private io_context and polled at once. It therefore runs up to its
  // first suspension before spawn() returns, and the name argument is ignored.
  void spawn(asio::awaitable<void> task, std::string) override {
    asio::co_spawn(tasks_, std::move(task), asio::detached);
    run_ready();
  }
  vorn::Result<std::unique_ptr<AsyncUdpSocket>, IoError> wrap_udp_socket_with_config(asio::ip::udp::socket socket,
                                                                                     bool slow) override {
    return real_->wrap_udp_socket_with_config(std::move(socket), slow);
  }
  Instant now() const override { return real_->now(); }
  std::string debug_string() const override { return "EagerRuntime"; }
  // Runs what the spawned tasks have ready.
  void run_ready() {
    // poll() leaves the io_context stopped once it runs out of work, so without restart() every
    // later run_ready() would do nothing.
    tasks_.restart();
    tasks_.poll();
  }

 private:
  std::shared_ptr<AsyncRuntimeAdapter> real_;
  // Spawned tasks make progress only when run_ready() polls this context.
  asio::io_context tasks_;
};

// A driver that runs before the endpoint is handed back must already count the caller's
// handle, or it ends at once and the endpoint is dead on arrival.
TEST(Endpoint, IsLiveWhenItsDriverRunsAtOnce) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto eager = std::make_shared<EagerRuntime>(std::make_shared<AsyncRuntimeAdapter>(ex));
    asio::ip::udp::socket s(ex, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    {
      // With the eager runtime, the driver starts running inside new_with_udp_config itself.
      auto ep = Endpoint::new_with_udp_config(proto::EndpointConfig(), std::move(s), eager, false);
      CO_ASSERT_TRUE(ep.has_value());
      ep->set_default_client_config(api_client_config());
      // A live endpoint looks at the address; a stopped one refuses before that.
      auto r = ep->connect(*proto::SocketAddr::parse("[::1]:4433"), "127.0.0.1");
      CO_ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().to_string(), "invalid remote address: [::1]:4433");
    }
    // The last handle is gone: the driver ends once it runs.
    eager->run_ready();
  }());
}

TEST(Endpoint, ReachesAnIpv4PeerFromADualStackSocket) {
  auto server = api_server();
  run([](uint16_t port) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Bound to [::]:0, a dual-stack socket; the IPv4 peer therefore shows up in IPv4-mapped IPv6
    // form.
    auto ep = Endpoint::client_with_udp_config(ex, *proto::SocketAddr::parse("[::]:0"), false);
    CO_ASSERT_TRUE(ep.has_value());
    ep->set_default_client_config(api_client_config());
    auto conn = co_await connect(*ep, loopback(port));
    CO_ASSERT_TRUE(conn.has_value());
    EXPECT_EQ(conn->remote_address().to_string(), "[::ffff:127.0.0.1]:" + std::to_string(port));
    auto reply = co_await exchange(*conn, message(vorn::VPN_NODES, "r1"));
    CO_ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->request_id(), "r1");
    conn->close(VarInt::from_u32(0), kDone);
  }(server->port()));
}

TEST(Endpoint, ClientWithoutARuntimeOpensNoSocket) {
  // A default-constructed executor carries no runtime, and the call returns "no async runtime
  // found".
  auto r = Endpoint::client_with_udp_config(asio::any_io_executor(), loopback(0), true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "no async runtime found");
}

TEST(Endpoint, SocketHookSeesTheSocketBeforeItIsBound) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    int seen = -1;
    // Starts true so that a hook that never ran cannot pass the check below.
    bool bound_then = true;
    auto hook = [&](int fd) -> vorn::Result<void, IoError> {
      seen = fd;
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
      // An unbound UDP socket reports port 0 from getsockname; reading sin_port assumes the IPv4
      // family of loopback(0).
      bound_then = reinterpret_cast<sockaddr_in*>(&ss)->sin_port != 0;
      return {};
    };
    auto ep = Endpoint::client_with_udp_config(ex, loopback(0), false, hook);
    CO_ASSERT_TRUE(ep.has_value());
    EXPECT_GE(seen, 0);
    EXPECT_FALSE(bound_then);

    // The hook's error is returned from client_with_udp_config with its errno intact.
    auto refusing = [](int) -> vorn::Result<void, IoError> { return vorn::err(IoError::from_errno(EPERM)); };
    auto refused = Endpoint::client_with_udp_config(ex, loopback(0), false, refusing);
    CO_ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().raw_os_error(), EPERM);
  }());
}

// Without a wake-up the driver of an endpoint with no connections would only notice that
// its last handle was dropped when some datagram happened to arrive.
TEST(Endpoint, DroppingTheLastHandleEndsAnIdleDriver) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto control = FaultySocket::control();
    {
      // Both handles go out of scope at the end of the block; the driver must end only once
      // neither remains.
      Endpoint ep = FaultySocket::endpoint(ex, api_client_config(), control);
      Endpoint copy = ep;
      // The driver polls once and goes to sleep on the socket.
      for (int i = 0; i < 5; ++i) co_await vorn::async::yield_now();
    }
    // No datagram arrives during this wait, so receiving destroyed shows the driver noticed the
    // dropped handles unprompted and released the socket.
    auto gone = co_await vorn::async::timeout(10s, control->destroyed.recv());
    EXPECT_TRUE(gone.has_value());
  }());
}

TEST(Endpoint, OutlivesItsHandlesUntilItsConnectionsDrained) {
  auto server = api_server();
  run([](uint16_t port) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto control = FaultySocket::control();
    std::optional<Connection> conn;
    {
      // The handle is dropped at the end of the block while the connection is still held.
      Endpoint ep = FaultySocket::endpoint(ex, api_client_config(), control);
      auto c = co_await connect(ep, loopback(port));
      CO_ASSERT_TRUE(c.has_value());
      conn = std::move(*c);
    }
    // The exchange still succeeds, so the connection keeps the endpoint and its socket alive. The
    // socket goes away only after close() lets the connection drain.
    auto reply = co_await exchange(*conn, message(vorn::VPN_NODES, "after"));
    EXPECT_TRUE(reply.has_value());
    conn->close(VarInt::from_u32(0), kDone);
    auto gone = co_await vorn::async::timeout(10s, control->destroyed.recv());
    EXPECT_TRUE(gone.has_value());
  }(server->port()));
}

TEST(Endpoint, ConnectionResetFromTheSocketChangesNothing) {
  auto server = api_server();
  run([](uint16_t port) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto control = FaultySocket::control();
    Endpoint ep = FaultySocket::endpoint(ex, api_client_config(), control);
    // Two ECONNRESET errors are queued before connecting; both the handshake and the exchange must
    // still succeed.
    control->inject_recv_error(ECONNRESET);
    control->inject_recv_error(ECONNRESET);
    auto conn = co_await connect(ep, loopback(port));
    CO_ASSERT_TRUE(conn.has_value());
    auto reply = co_await exchange(*conn, message(vorn::VPN_NODES, "r"));
    EXPECT_TRUE(reply.has_value());
    conn->close(VarInt::from_u32(0), kDone);
  }(server->port()));
}

TEST(Endpoint, NotConnectedClosesEveryConnectionGracefully) {
  CaptureLogger log;
  auto server = api_server();
  run([](uint16_t port, CaptureLogger& log) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto control = FaultySocket::control();
    Endpoint ep = FaultySocket::endpoint(ex, api_client_config(), control);
    auto a = co_await connect(ep, loopback(port));
    auto b = co_await connect(ep, loopback(port));
    CO_ASSERT_TRUE(a.has_value() && b.has_value());

    // ENOTCONN must close both connections as locally closed, log the graceful message exactly
    // once, and produce no driver I/O error.
    control->inject_recv_error(ENOTCONN);
    for (const Connection* c : {&*a, &*b}) {
      ConnectionError e = co_await c->closed();
      EXPECT_TRUE(e.is<ConnectionError::LocallyClosed>()) << e.to_string();
    }
    auto more = ep.connect(loopback(port), "127.0.0.1");
    CO_ASSERT_FALSE(more.has_value());
    EXPECT_EQ(more.error().to_string(), "endpoint stopping");
    EXPECT_EQ(log.count("socket not connected, closing all connections gracefully"), 1u);
    for (const std::string& m : log.messages()) EXPECT_EQ(m.find("endpoint driver I/O error"), std::string::npos) << m;
  }(server->port(), log));
}

TEST(Endpoint, AnotherReceiveErrorEndsTheDriverAndItsConnections) {
  CaptureLogger log;
  auto server = api_server();
  run([](uint16_t port, CaptureLogger& log) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto control = FaultySocket::control();
    Endpoint ep = FaultySocket::endpoint(ex, api_client_config(), control);
    auto conn = co_await connect(ep, loopback(port));
    CO_ASSERT_TRUE(conn.has_value());

    // ENETDOWN ends the driver; its connection sees an internal TransportError, and the endpoint
    // refuses new connects.
    control->inject_recv_error(ENETDOWN);
    ConnectionError e = co_await conn->closed();
    const auto* t = e.get_if<proto::TransportError>();
    CO_ASSERT_TRUE(t != nullptr);
    EXPECT_EQ(t->code, proto::Code::kInternalError);
    EXPECT_EQ(t->reason, "endpoint driver future was dropped");
    EXPECT_TRUE(log.contains("endpoint driver I/O error: " + IoError::from_errno(ENETDOWN).to_string()));
    EXPECT_FALSE(ep.connect(loopback(port), "127.0.0.1").has_value());
  }(server->port(), log));
}

TEST(Endpoint, CloseClosesEveryConnectionAndRefusesNewOnes) {
  auto server = api_server();
  run([](uint16_t port) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Endpoint ep = client_endpoint(ex, api_client_config());
    auto a = co_await connect(ep, loopback(port));
    auto b = co_await connect(ep, loopback(port));
    CO_ASSERT_TRUE(a.has_value() && b.has_value());
    // Both handshakes completed, so both connections count as open.
    EXPECT_EQ(ep.open_connections(), 2u);

    ep.close(VarInt::from_u32(0), kDone);
    for (const Connection* c : {&*a, &*b}) {
      ConnectionError e = co_await c->closed();
      EXPECT_TRUE(e.is<ConnectionError::LocallyClosed>()) << e.to_string();
    }
    // wait_idle() resolves once the closed connections have drained, after which none are counted.
    auto idle = co_await vorn::async::timeout(10s, ep.wait_idle());
    EXPECT_TRUE(idle.has_value());
    EXPECT_EQ(ep.open_connections(), 0u);
  }(server->port()));
}

}  // namespace
}  // namespace ferrule::test
