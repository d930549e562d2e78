// Tests that talk to a server over one connection start from a connected client.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>

#include "ferrule/connection.h"
#include "ferrule/endpoint.h"
#include "ferrule/proto/config.h"
#include "vorn/peers/api_server.h"

namespace ferrule::test {

using ConnectedBody = std::function<asio::awaitable<void>(Endpoint&, Connection&)>;

// Runs `body` with a client endpoint on loopback and its connection to 127.0.0.1:`port`,
// handshake done; without `config`, the API server's client settings. A failed handshake
// fails the test instead.
asio::awaitable<void> with_connection(uint16_t port, ConnectedBody body);
asio::awaitable<void> with_connection(uint16_t port, proto::ClientConfig config, ConnectedBody body);

using ServerBody = std::function<asio::awaitable<void>(vorn::peers::ApiServer&, Connection&)>;

// The same for a test that also drives the API server: `body` starts once the server holds
// the connection too.
asio::awaitable<void> with_connection(vorn::peers::ApiServer& server, ServerBody body);

}  // namespace ferrule::test
