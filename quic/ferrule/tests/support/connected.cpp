/*
 * Connected-client harnesses for tests. The port overloads make a client endpoint, complete the
 * handshake and pass both to the body; the server overload also waits until the API server records
 * the connection.
 */
#include "support/connected.h"

#include <asio/this_coro.hpp>
#include <functional>

#include "support/fixture.h"

namespace ferrule::test {

// Not a coroutine itself: g++ 12 destroys a by-value argument of a coroutine called inside
// co_await twice.
asio::awaitable<void> with_connection(uint16_t port, ConnectedBody body) {
  return with_connection(port, api_client_config(), std::move(body));
}

asio::awaitable<void> with_connection(uint16_t port, proto::ClientConfig config, ConnectedBody body) {
  auto ex = co_await asio::this_coro::executor;
  Endpoint ep = client_endpoint(ex, config);
  auto conn = co_await connect(ep, loopback(port));
  CO_ASSERT_TRUE(conn.has_value());
  co_await body(ep, *conn);
}

namespace {

asio::awaitable<void> once_the_server_holds_it(vorn::peers::ApiServer& server, ServerBody body, Endpoint&,
                                               Connection& conn) {
  // Exactly one server-side connection must appear before the body runs; a timeout fails the test.
  CO_ASSERT_TRUE(co_await eventually([&] { return server.connections().size() == 1; }));
  co_await body(server, conn);
}

}  // namespace

asio::awaitable<void> with_connection(vorn::peers::ApiServer& server, ServerBody body) {
  // bind_front fills the server and body parameters, leaving the (Endpoint&, Connection&) shape
  // ConnectedBody needs; only a reference to server is bound, so it must outlive the awaitable.
  return with_connection(server.port(), std::bind_front(once_the_server_holds_it, std::ref(server), std::move(body)));
}

}  // namespace ferrule::test
