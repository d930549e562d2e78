// Our client against the test node (ALPN "h3"): the HTTP/3 authentication, tunnel streams
// relayed to a TCP target in the test's own runtime, and what a stream or a connection the
// node ends looks like to the application.
#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "support/fixture.h"
#include "support/gtls_server.h"
#include "support/h3.h"
#include "vorn/peers/node_server.h"

namespace ferrule::test {
namespace {

using h3::H3Session;
using vorn::peers::NodeOptions;
using vorn::peers::NodeServer;

constexpr uint64_t kTcpRequest = 0x403;

std::unique_ptr<NodeServer> start_node(NodeOptions o = {}) {
  o.quic.cert_file = certs().good.cert_file;
  o.quic.key_file = certs().good.key_file;
  o.auth = "secret";
  auto node = std::make_unique<NodeServer>(std::move(o));
  if (auto r = node->start(); !r) throw std::runtime_error("node: " + r.error());
  return node;
}

std::vector<uint8_t> tcp_header(const std::string& address) {
  std::vector<uint8_t> out = h3::varint(kTcpRequest);
  const std::vector<uint8_t> len = h3::varint(address.size());
  out.insert(out.end(), len.begin(), len.end());
  out.insert(out.end(), address.begin(), address.end());
  return out;
}

// One accepted connection of the TCP target: echoes until the peer's end and then ends its
// own side, or (as a sink) only reads.
asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket, bool echo) {
  std::vector<uint8_t> buf(64 * 1024);
  std::error_code ec;
  for (;;) {
    const size_t n = co_await socket.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    if (echo) {
      co_await asio::async_write(socket, asio::buffer(buf.data(), n), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
  }
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
}

asio::awaitable<void> accept_loop(std::shared_ptr<asio::ip::tcp::acceptor> acceptor, bool echo) {
  for (;;) {
    std::error_code ec;
    asio::ip::tcp::socket socket = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    vorn::async::spawn(acceptor->get_executor(), serve_connection(std::move(socket), echo), "tcp target");
  }
}

// A TCP target on 127.0.0.1 served by the calling runtime for as long as it runs; its port.
uint16_t tcp_target(const asio::any_io_executor& ex, bool echo) {
  auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(
      ex, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  const uint16_t port = acceptor->local_endpoint().port();
  vorn::async::spawn(ex, accept_loop(std::move(acceptor), echo), "tcp target");
  return port;
}

// Connected to the node and authenticated over HTTP/3.
struct Authenticated {
  Connection conn;
  std::unique_ptr<H3Session> h3;
};

asio::awaitable<vorn::Result<Connection, ConnectionError>> connect_node(Endpoint& ep, const NodeServer& node) {
  return connect(ep, loopback(node.port()), "127.0.0.1");
}

asio::awaitable<std::optional<Authenticated>> authenticate(Endpoint& ep, const NodeServer& node) {
  auto conn = co_await connect_node(ep, node);
  if (!conn) {
    ADD_FAILURE() << "handshake: " << conn.error().to_string();
    co_return std::nullopt;
  }
  auto h3 = std::make_unique<H3Session>(*conn);
  if (auto started = co_await h3->start(); !started) {
    ADD_FAILURE() << started.error();
    co_return std::nullopt;
  }
  std::vector<h3::Field> fields = {{":method", "POST"},     {":scheme", "https"},
                                   {":authority", "hysteria"}, {":path", "/auth"},
                                   {"hysteria-auth", "secret"}, {"hysteria-cc-rx", "0"}};
  auto auth = co_await h3->request(std::move(fields));
  if (!auth || auth->status != 233) {
    ADD_FAILURE() << "authentication: " << (auth ? std::to_string(auth->status) : auth.error());
    co_return std::nullopt;
  }
  co_return Authenticated{*conn, std::move(h3)};
}

// Writes the request header and `payload` in pieces, then finishes.
asio::awaitable<vorn::Result<void, WriteError>> send_all(SendStream& send, std::vector<uint8_t> header,
                                                         std::vector<uint8_t> payload) {
  if (auto w = co_await send.write_all(header); !w) co_return w;
  for (size_t off = 0; off < payload.size(); off += 20'000) {
    const size_t n = std::min<size_t>(20'000, payload.size() - off);
    auto w = co_await send.write_chunk(proto::Bytes::copy_from(std::span(payload).subspan(off, n)));
    if (!w) co_return w;
  }
  if (auto f = send.finish(); !f) co_return vorn::err(WriteError(WriteError::ClosedStream{}));
  co_return vorn::Result<void, WriteError>();
}

// Sends `payload` through the node to the echo target and reads it back; the failure, if any.
asio::awaitable<std::string> echo_through(Connection conn, std::string target, std::vector<uint8_t> payload) {
  auto ex = co_await asio::this_coro::executor;
  auto streams = co_await conn.open_bi();
  if (!streams) co_return "open_bi: " + streams.error().to_string();
  auto& [send, recv] = *streams;
  auto writer = vorn::async::spawn(ex, send_all(send, tcp_header(target), payload), "writer");
  // The target's end comes back as the end of the stream, after every byte.
  auto back = co_await recv.read_to_end(payload.size());
  auto written = co_await writer.join();
  if (!written || !*written) co_return std::string("write failed");
  if (!back) co_return "read: " + back.error().to_string();
  if (*back != payload) co_return "echoed " + std::to_string(back->size()) + " bytes, not the ones sent";
  co_return std::string();
}

TEST(NodeServer, AuthenticatesOverHttp3AndEchoesOnTunnelStreams) {
  auto node = start_node();
  run([](NodeServer& node) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const std::string target = "127.0.0.1:" + std::to_string(tcp_target(ex, true));
    Endpoint ep = client_endpoint(ex, client_config({"h3"}));
    auto session = co_await authenticate(ep, node);
    CO_ASSERT_TRUE(session.has_value());
    auto alpn = session->conn.handshake_data();
    CO_ASSERT_TRUE(alpn.has_value() && alpn->protocol.has_value());
    EXPECT_EQ(alpn->protocol->as_string_view(), "h3");
    const auto auths = node.auths();
    CO_ASSERT_TRUE(auths.size() == 1);
    EXPECT_TRUE(auths[0].accepted);

    std::vector<vorn::async::JoinHandle<std::string>> echoes;
    for (uint32_t i = 0; i < 4; ++i) {
      echoes.push_back(vorn::async::spawn(ex, echo_through(session->conn, target, pattern(256 * 1024, i + 1)),
                                          "echo"));
    }
    for (auto& e : echoes) {
      auto r = co_await e.join();
      CO_ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, "");
    }
    CO_ASSERT_TRUE(co_await eventually([&] { return node.tunnels().size() == 4; }));
    for (const auto& t : node.tunnels()) {
      EXPECT_EQ(t.kind, vorn::peers::TunnelRecord::Kind::kTcp);
      EXPECT_EQ(t.address, target);
    }
  }(*node));
}

// The node refuses a tunnel stream with a reset in both directions: reads keep reporting the
// reset, writes the stop, finishing has nothing to tell, and dropping the stream answers the
// stop with a reset of our own.
TEST(NodeServer, ARefusedTunnelStreamReportsTheResetAndTheStop) {
  struct Case {
    const char* name;
    bool authenticate;
    std::string target;
    uint64_t code;
  };
  const Case cases[] = {
      {"before authentication", false, "127.0.0.1:9", vorn::peers::kNodeResetUnauthenticated},
      {"target off this machine", true, "192.0.2.1:80", vorn::peers::kNodeResetTargetFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto node = start_node();
    run([](NodeServer& node, const Case& c) -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      Endpoint ep = client_endpoint(ex, client_config({"h3"}));
      std::optional<Connection> conn;
      std::unique_ptr<H3Session> h3;
      if (c.authenticate) {
        auto session = co_await authenticate(ep, node);
        CO_ASSERT_TRUE(session.has_value());
        conn = session->conn;
        h3 = std::move(session->h3);
      } else {
        auto plain = co_await connect_node(ep, node);
        CO_ASSERT_TRUE(plain.has_value());
        conn = *plain;
      }
      const Connection& cn = *conn;
      {
        auto streams = co_await conn->open_bi();
        CO_ASSERT_TRUE(streams.has_value());
        auto& [send, recv] = *streams;
        CO_ASSERT_TRUE((co_await send.write_all(tcp_header(c.target))).has_value());
        const std::string reset = "stream reset by peer: error " + std::to_string(c.code);
        for (int i = 0; i < 2; ++i) {
          auto r = co_await recv.read_chunk();
          CO_ASSERT_FALSE(r.has_value());
          EXPECT_EQ(r.error().to_string(), reset);
        }
        // The stop may trail the reset by a packet; until it comes, one byte is taken.
        std::optional<WriteError> stopped;
        const uint8_t byte = 0;
        for (int i = 0; i < 1000 && !stopped; ++i) {
          auto w = co_await send.write(std::span(&byte, 1));
          if (!w) {
            stopped = w.error();
          } else {
            co_await vorn::async::sleep(10ms);
          }
        }
        CO_ASSERT_TRUE(stopped.has_value());
        const auto* stop = stopped->get_if<WriteError::Stopped>();
        CO_ASSERT_TRUE(stop != nullptr);
        EXPECT_EQ(stop->error_code.value(), c.code);
        EXPECT_TRUE(send.finish().has_value());
        EXPECT_EQ(cn.stats().frame_tx.reset_stream, 0u);
      }
      EXPECT_TRUE(co_await eventually([&] { return cn.stats().frame_tx.reset_stream == 1; }));
      // Refusing one stream leaves the connection as it was.
      EXPECT_FALSE(cn.close_reason().has_value());
      if (!h3) cn.close(VarInt::from_u32(0), {});
    }(*node, c));
  }
}

// The node closes the connection while a read waits for the target and a write waits for
// stream credit: both, and every later operation, fail with the node's close.
TEST(NodeServer, ItsCloseEndsEveryWaitingAndLaterOperation) {
  NodeOptions o;
  // Enough credit for the authentication request; tunnel streams starve after 1024 bytes.
  o.quic.max_stream_data = 1024;
  o.quic.return_stream_credit = false;
  auto node = start_node(o);
  run([](NodeServer& node) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const std::string sink = "127.0.0.1:" + std::to_string(tcp_target(ex, false));
    Endpoint ep = client_endpoint(ex, client_config({"h3"}));
    auto session = co_await authenticate(ep, node);
    CO_ASSERT_TRUE(session.has_value());
    const Connection conn = session->conn;
    auto streams = co_await conn.open_bi();
    CO_ASSERT_TRUE(streams.has_value());
    auto& [send, recv] = *streams;
    auto writer = vorn::async::spawn(ex, send_all(send, tcp_header(sink), pattern(64 * 1024)), "writer");
    auto reader = vorn::async::spawn(ex, recv.read_chunk(), "reader");
    // The node's relay reached the sink (the node runs on a thread of its own).
    CO_ASSERT_TRUE(co_await eventually([&] {
      auto t = node.tunnels();
      return t.size() == 1 && t[0].connected;
    }));

    node.close_connections(77, "maintenance");
    auto written = co_await writer.join();
    CO_ASSERT_TRUE(written.has_value() && !written->has_value());
    EXPECT_EQ((*written).error().to_string(), "connection lost");
    auto read = co_await reader.join();
    CO_ASSERT_TRUE(read.has_value() && !read->has_value());
    const auto* lost = (*read).error().get_if<ReadError::ConnectionLost>();
    CO_ASSERT_TRUE(lost != nullptr);

    const ConnectionError e = co_await conn.closed();
    const auto* app = e.get_if<proto::ApplicationClose>();
    CO_ASSERT_TRUE(app != nullptr);
    EXPECT_EQ(app->error_code.value(), 77u);
    EXPECT_EQ(e.to_string(), lost->error.to_string());
    auto more = co_await conn.open_bi();
    CO_ASSERT_FALSE(more.has_value());
    EXPECT_EQ(more.error().to_string(), e.to_string());
    auto uni = co_await conn.open_uni();
    CO_ASSERT_FALSE(uni.has_value());
    EXPECT_EQ(uni.error().to_string(), e.to_string());
  }(*node));
}

}  // namespace
}  // namespace ferrule::test
