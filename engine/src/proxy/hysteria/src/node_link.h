// One authenticated QUIC connection to a node: its own UDP socket (protected like every
// socket of the engine's own traffic) and endpoint on the fast datapath, the handshake with
// the node's IP address as server name, then the HTTP/3 authentication.
#pragma once

#include <asio/awaitable.hpp>
#include <optional>
#include <string>

#include "brimlet/proxy/hysteria/tunnel_client_settings.h"
#include "brimlet/session.h"
#include "ferrule/connection.h"
#include "ferrule/endpoint.h"
#include "ferrule/proto/config.h"
#include "vorn/result.h"

namespace brimlet::hysteria {

// Passes every socket of the QUIC links through the engine's socket protector.
ferrule::SocketHook protect_hook();

// A fresh endpoint for one link, bound to the unspecified address of `remote`'s family, its
// driver on `ex`. `slow`: the slow datapath (the API link); node links and probes use the fast
// one.
// `bind_text` is the failure's template ("绑定 UDP socket 失败: {}").
vorn::Result<ferrule::Endpoint, std::string> open_endpoint(const asio::any_io_executor& ex,
                                                           const SocketAddr& remote, bool slow,
                                                           std::string_view bind_text);

// The handshake of `ep` to `remote` under `limit`: "QUIC 连接超时 ({}s)", "QUIC 连接失败: {}", or
// the connect refusal's own text.
asio::awaitable<vorn::Result<ferrule::Connection, std::string>> handshake(
    ferrule::Endpoint& ep, const SocketAddr& remote, std::string_view server_name,
    Duration limit);

// `auth`: the override (a cluster peer's own auth) when given, else `configured_auth`. On any
// failure the connection (if any) is closed and nothing stays behind.
asio::awaitable<vorn::Result<ferrule::Connection, std::string>> connect_and_authenticate(
    ferrule::proto::ClientConfig config, SocketAddr node, std::optional<std::string> auth_override,
    std::string configured_auth, const TunnelClientSettings& settings);

// Closes with application code 0 and `reason`.
void close_connection(const ferrule::Connection& conn, std::string_view reason);

}  // namespace brimlet::hysteria
