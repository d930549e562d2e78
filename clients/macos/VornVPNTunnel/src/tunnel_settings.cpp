#include "vorn/tunnel_provider/tunnel_settings.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "vorn/ascii_text.h"
#include "vorn/format.h"
#include "vorn/tunnel_provider/provider_log.h"

namespace vorn::tunnel_provider {

namespace {

std::string dotted(std::uint32_t v) {
  return vorn::format("{}.{}.{}.{}", v >> 24, (v >> 16) & 255, (v >> 8) & 255, v & 255);
}

bool is_ip_literal(const std::string& text) {
  in6_addr buf{};
  return ::inet_pton(AF_INET, text.c_str(), &buf) == 1 || ::inet_pton(AF_INET6, text.c_str(), &buf) == 1;
}

// ["a", "b"]
std::string quoted_list(const std::vector<std::string>& pieces) {
  std::string out = "[";
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += ", ";
    out += "\"" + pieces[i] + "\"";
  }
  return out + "]";
}

}  // namespace

const ne::Strings& default_dns_servers() {
  static const ne::Strings servers = {"8.8.8.8", "1.1.1.1"};
  return servers;
}

std::vector<std::string_view> direct_entries(std::string_view direct_ip_cidrs) {
  std::vector<std::string_view> out;
  for (std::string_view rest = direct_ip_cidrs;;) {
    const auto comma = rest.find(',');
    const std::string_view piece = trim_ascii(rest.substr(0, comma));
    if (!piece.empty()) out.push_back(piece);
    if (comma == std::string_view::npos) return out;
    rest.remove_prefix(comma + 1);
  }
}

std::optional<ne::IPv4Route> route_from_cidr(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string address(text.substr(0, slash));
  const std::string_view prefix_text = text.substr(slash + 1);
  if (prefix_text.empty() || prefix_text.size() > 2 ||
      !std::all_of(prefix_text.begin(), prefix_text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const int prefix = std::stoi(std::string(prefix_text));
  if (prefix > 32) return std::nullopt;
  in_addr parsed{};
  if (::inet_pton(AF_INET, address.c_str(), &parsed) != 1) return std::nullopt;
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return ne::IPv4Route{dotted(ntohl(parsed.s_addr) & mask), dotted(mask)};
}

std::string proxy_auto_configuration_script(std::uint16_t socks_port) {
  return vorn::format(
      "function FindProxyForURL(url, host) {{\n    return \"SOCKS5 127.0.0.1:{}; SOCKS 127.0.0.1:{}; DIRECT\";\n}}",
      socks_port, socks_port);
}

ne::TunnelNetworkSettings create_tunnel_settings(const std::optional<ne::Strings>& remote_dns_servers,
                                                 const std::optional<std::string>& direct_ip_cidrs,
                                                 std::uint16_t http_proxy_port, std::uint16_t socks_proxy_port,
                                                 SettingsNotes notes) {
  auto note = [notes](const std::string& text, oslog::Type type = oslog::Type::kDefault) {
    if (notes == SettingsNotes::kLogged) provider_log(text, type);
  };
  ne::TunnelNetworkSettings settings(kTunnelRemoteAddress);
  ne::IPv4Settings ipv4;
  ipv4.addresses = {kTunnelAddress};
  ipv4.subnet_masks = {kTunnelSubnetMask};
  ipv4.included_routes = {ne::IPv4Route::default_route()};

  std::vector<std::string> pieces;
  if (direct_ip_cidrs) {
    for (const std::string_view piece : direct_entries(*direct_ip_cidrs)) {
      if (std::find(pieces.begin(), pieces.end(), piece) == pieces.end()) pieces.emplace_back(piece);
    }
  }
  std::vector<std::string> invalid;
  for (const std::string& piece : pieces) {
    auto route = route_from_cidr(piece);
    if (!route) {
      invalid.push_back(piece);
    } else if (std::find(ipv4.excluded_routes.begin(), ipv4.excluded_routes.end(), *route) ==
               ipv4.excluded_routes.end()) {
      // Entries that differ only in host bits name the same range.
      ipv4.excluded_routes.push_back(std::move(*route));
    }
  }
  if (!invalid.empty()) note("ignoring invalid direct_ip_cidrs: " + quoted_list(invalid));
  note(vorn::format("TUN excludedRoutes count: {}", ipv4.excluded_routes.size()), oslog::Type::kInfo);
  settings.ipv4_settings = std::move(ipv4);
  settings.mtu = kTunnelMtu;

  ne::DNSSettings dns;
  if (remote_dns_servers) {
    std::vector<std::string> rejected;
    for (const std::string& server : *remote_dns_servers) {
      (is_ip_literal(server) ? dns.servers : rejected).push_back(server);
    }
    if (!rejected.empty()) note("ignoring invalid remote_dns_servers_array: " + quoted_list(rejected));
  }
  // With no server at all the system would fall back to a resolver outside the tunnel.
  if (dns.servers.empty()) dns.servers = default_dns_servers();
  dns.match_domains = std::vector<std::string>{""};
  settings.dns_settings = std::move(dns);

  if (http_proxy_port == 0 && socks_proxy_port == 0) return settings;
  ne::ProxySettings proxy;
  if (http_proxy_port != 0) {
    proxy.http_enabled = true;
    proxy.http_server = ne::ProxyServer{kLoopbackProxyAddress, http_proxy_port};
    proxy.https_enabled = true;
    proxy.https_server = ne::ProxyServer{kLoopbackProxyAddress, http_proxy_port};
    note(vorn::format("configured HTTP/HTTPS proxy: 127.0.0.1:{}", http_proxy_port), oslog::Type::kInfo);
  }
  if (socks_proxy_port != 0) {
    proxy.auto_proxy_configuration_enabled = true;
    proxy.proxy_auto_configuration_javascript = proxy_auto_configuration_script(socks_proxy_port);
    note(vorn::format("configured SOCKS5 proxy (PAC): 127.0.0.1:{}", socks_proxy_port), oslog::Type::kInfo);
  }
  proxy.match_domains = std::nullopt;
  settings.proxy_settings = std::move(proxy);
  return settings;
}

}  // namespace vorn::tunnel_provider
