#include "support/connected.h"

#include <asio/this_coro.hpp>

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

}  // namespace ferrule::test
