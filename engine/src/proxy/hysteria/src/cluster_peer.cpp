/*
 * Derives a node record's tunnel address and decides whether the record may be dialled.
 * is_candidate is built on tunnel_address, so both follow the same port and IP rules.
 */
#include "cluster_peer.h"

namespace brimlet::hysteria {

std::optional<SocketAddr> tunnel_address(const vorn::VpnNode& node) {
  if (!node.has_hysteria()) return std::nullopt;
  const std::int32_t port = node.hysteria().port();
  if (port < 1 || port > 65535) return std::nullopt;
  std::optional<asio::ip::address> ip = parse_ip_literal(node.ip());
  if (!ip) return std::nullopt;
  return SocketAddr(*ip, static_cast<std::uint16_t>(port));
}

bool is_candidate(const vorn::VpnNode& node) {
  return node.is_online() && tunnel_address(node).has_value();
}

}  // namespace brimlet::hysteria
