// The API link's own lookup of the API host: one A query over UDP to the configured resolver,
// the first A record of the reply. Only a datagram from the resolver with the query's
// identifier counts as the reply; others are dropped and the wait goes on.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "brimlet/session.h"
#include "vorn_api_mini_proto.h"
#include "vorn/result.h"

namespace brimlet::hysteria::simple_vorn_quic_client {

// The IPv4 address of a reply: "DNS 响应过短 ({}B)", "DNS 响应无应答记录", "DNS 响应中无 A 记录".
vorn::Result<asio::ip::address_v4, std::string> parse_a_reply(std::span<const std::uint8_t> reply);

// `host` (a name: its labels 1-63 bytes, at most 253 bytes, "invalid domain name [{}]: {}")
// with `port`. Fails with "创建 DNS UDP socket 失败", "发送 DNS 查询失败", "接收 DNS 响应失败",
// "DNS 查询超时 ({}s)" or a reply's failure. The socket passes the engine's socket protector.
asio::awaitable<vorn::Result<SocketAddr, ApiError>> resolve_dns_via_udp(
    std::string host, std::uint16_t port, SocketAddr resolver, std::chrono::steady_clock::duration limit);

}  // namespace brimlet::hysteria::simple_vorn_quic_client
