/*
 * Formats and parses the addresses a session carries. SocketAddr is an IP and a port; SocksAddr
 * holds either such a socket address or a domain name with a port. Each SocksAddr accessor asks
 * socket_addr() first and falls back to domain() only when that yields null.
 */
#include "brimlet/session.h"

#include "vorn/async/ip_address.h"
#include "vorn/format.h"

namespace brimlet {

std::string SocketAddr::to_string() const {
  if (ip.is_v4()) return vorn::format("{}:{}", ip.to_v4().to_string(), port);
  return vorn::format("[{}]:{}", ip.to_v6().to_string(), port);
}

const SocketAddr& unspecified_bind_addr() {
  // Built once on first call as a function-local static, so every caller gets the same object: the
  // IPv4 any-address with port 0.
  static const SocketAddr addr(asio::ip::address_v4::any(), 0);
  return addr;
}

std::string address_list_text(const std::vector<asio::ip::address>& ips) {
  // An empty list gives "[]"; two entries give "[a, b]".
  std::string out = "[";
  for (std::size_t i = 0; i < ips.size(); ++i) {
    if (i > 0) out += ", ";
    out += ips[i].to_string();
  }
  return out + "]";
}

std::optional<asio::ip::address> parse_ip_literal(std::string_view text) { return vorn::parse_asio_address(text); }

IoResult<SocksAddr> SocksAddr::parse(std::string_view text, std::uint16_t port) {
  // Text that parses as an IP literal becomes an IP destination; only other text is length-checked
  // and kept as a domain.
  if (auto ip = parse_ip_literal(text)) return SocksAddr(*ip, port);
  if (text.size() > kMaxDomainLength) return vorn::err(IoError::other("domain too long"));
  return SocksAddr::domain(std::string(text), port);
}

std::optional<asio::ip::address> SocksAddr::ip() const {
  if (const auto* a = socket_addr()) return a->ip;
  return std::nullopt;
}

std::string SocksAddr::host() const {
  if (const auto* a = socket_addr()) {
    if (a->ip.is_v4()) return a->ip.to_v4().to_string();
    return a->ip.to_v6().to_string();
  }
  return domain()->name;
}

std::uint16_t SocksAddr::port() const {
  if (const auto* a = socket_addr()) return a->port;
  return domain()->port;
}

std::string SocksAddr::to_string() const {
  if (const auto* a = socket_addr()) return a->to_string();
  return vorn::format("{}:{}", domain()->name, domain()->port);
}

std::string SocksAddr::debug_string() const {
  if (const auto* a = socket_addr()) return vorn::format("Ip({})", a->to_string());
  return vorn::format("Domain({:?}, {})", domain()->name, domain()->port);
}

std::string_view to_string(Network network) {
  // Any value other than kTcp reads "udp".
  return network == Network::kTcp ? "tcp" : "udp";
}

}  // namespace brimlet
