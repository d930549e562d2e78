/*
 * Turns the provider's options into the tunnel's network settings and holds the text helpers that
 * the start options share. list_entries splits comma lists, direct_range parses and masks one IPv4
 * CIDR, read_direct_ranges deduplicates a list of them, and direct_ranges_text prints them back.
 * create_tunnel_settings sends the default IPv4 route into the tunnel and excludes the direct
 * ranges. It sets DNS servers with a fallback and adds loopback HTTP/HTTPS and SOCKS proxies only
 * for nonzero ports. Whether dropped entries and configured parts are logged depends on the notes
 * argument.
 */
#include "vorn/tunnel_provider/tunnel_settings.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "vorn/ascii_text.h"
#include "vorn/format.h"
#include "vorn/tunnel_provider/provider_log.h"

namespace vorn::tunnel_provider {

namespace {

// Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined. Prefix 24 gives
// 0xFFFFFF00, and prefix 32 shifts by 0 and gives all ones.
std::uint32_t mask_of(int prefix) { return prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix); }

}  // namespace

const ne::Strings& default_dns_servers() {
  static const ne::Strings servers = {"8.8.8.8", "1.1.1.1"};
  return servers;
}

// Returns views into list, so list must outlive the result. Entries are trimmed and empty ones
// dropped: "a, ,b," gives ["a", "b"].
std::vector<std::string_view> list_entries(std::string_view list) {
  std::vector<std::string_view> out;
  for (std::string_view rest = list;;) {
    const auto comma = rest.find(',');
    const std::string_view piece = trim_ascii(rest.substr(0, comma));
    if (!piece.empty()) out.push_back(piece);
    if (comma == std::string_view::npos) return out;
    rest.remove_prefix(comma + 1);
  }
}

ne::IPv4Route DirectRange::route() const {
  // The mask goes back through the address type, so a /24 range yields its network and
  // 255.255.255.0.
  return ne::IPv4Route{network.to_string(), IpAddress::v4_from_number(mask_of(prefix)).to_string()};
}

std::string DirectRange::to_string() const { return vorn::format("{}/{}", network.to_string(), prefix); }

std::optional<DirectRange> direct_range(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view prefix_text = text.substr(slash + 1);
  if (prefix_text.empty() || prefix_text.size() > 2 ||
      !std::all_of(prefix_text.begin(), prefix_text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  int prefix = 0;
  // The digit checks above leave from_chars at most two ASCII digits to read, so its result needs
  // no check.
  std::from_chars(prefix_text.data(), prefix_text.data() + prefix_text.size(), prefix);
  if (prefix > 32) return std::nullopt;
  const std::optional<IpAddress> address = IpAddress::parse_v4(text.substr(0, slash));
  if (!address) return std::nullopt;
  return DirectRange{IpAddress::v4_from_number(address->v4_number() & mask_of(prefix)), prefix};
}

std::optional<ne::IPv4Route> route_from_cidr(std::string_view text) {
  if (auto range = direct_range(text)) return range->route();
  return std::nullopt;
}

DirectRanges read_direct_ranges(std::string_view direct_ip_cidrs) {
  DirectRanges out;
  // Sets beside the lists: a caller's list may be long before it is refused for its length.
  std::set<std::string_view> seen_entries;
  std::set<DirectRange> seen_ranges;
  for (const std::string_view entry : list_entries(direct_ip_cidrs)) {
    if (!seen_entries.insert(entry).second) continue;
    if (std::optional<DirectRange> range = direct_range(entry)) {
      if (seen_ranges.insert(*range).second) out.ranges.push_back(*range);
    } else {
      out.invalid.emplace_back(entry);
    }
  }
  return out;
}

std::string direct_ranges_text(const std::vector<DirectRange>& ranges) {
  std::string out;
  for (const DirectRange& r : ranges) out += (out.empty() ? "" : ",") + r.to_string();
  return out;
}

// Example: key "k" with entries a and b gives: ignoring invalid k: ["a", "b"].
std::string ignored_entries_line(std::string_view key, const std::vector<std::string>& entries) {
  std::string out = vorn::format("ignoring invalid {}: [", key);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ", ";
    out += "\"" + entries[i] + "\"";
  }
  return out + "]";
}

// Doubled braces are literal braces in the format. The script tries SOCKS5, then SOCKS, both on
// the same loopback port, then a direct connection.
std::string proxy_auto_configuration_script(std::uint16_t socks_port) {
  return vorn::format(
      "function FindProxyForURL(url, host) {{\n    return \"SOCKS5 127.0.0.1:{}; SOCKS 127.0.0.1:{}; DIRECT\";\n}}",
      socks_port, socks_port);
}

ne::TunnelNetworkSettings create_tunnel_settings(const std::optional<ne::Strings>& remote_dns_servers,
                                                 const std::optional<std::string>& direct_ip_cidrs,
                                                 std::uint16_t http_proxy_port, std::uint16_t socks_proxy_port,
                                                 SettingsNotes notes) {
  // Logs only when notes is kLogged; the settings built are the same either way.
  auto note = [notes](const std::string& text, oslog::Type type = oslog::Type::kDefault) {
    if (notes == SettingsNotes::kLogged) provider_log(text, type);
  };
  ne::TunnelNetworkSettings settings(kTunnelRemoteAddress);
  ne::IPv4Settings ipv4;
  ipv4.addresses = {kTunnelAddress};
  ipv4.subnet_masks = {kTunnelSubnetMask};
  // The default route sends all IPv4 traffic into the tunnel; the direct ranges are carved out
  // below as excluded routes.
  ipv4.included_routes = {ne::IPv4Route::default_route()};

  if (direct_ip_cidrs) {
    const DirectRanges direct = read_direct_ranges(*direct_ip_cidrs);
    for (const DirectRange& range : direct.ranges) ipv4.excluded_routes.push_back(range.route());
    if (!direct.invalid.empty()) note(ignored_entries_line("direct_ip_cidrs", direct.invalid));
  }
  note(vorn::format("TUN excludedRoutes count: {}", ipv4.excluded_routes.size()), oslog::Type::kInfo);
  settings.ipv4_settings = std::move(ipv4);
  settings.mtu = kTunnelMtu;

  ne::DNSSettings dns;
  if (remote_dns_servers) {
    std::vector<std::string> rejected;
    for (const std::string& server : *remote_dns_servers) {
      // The address as it prints, not the caller's text: whatever stood around it stays out.
      if (std::optional<IpAddress> address = IpAddress::parse(server)) {
        dns.servers.push_back(address->to_string());
      } else {
        rejected.push_back(server);
      }
    }
    if (!rejected.empty()) note(ignored_entries_line("remote_dns_servers_array", rejected));
  }
  // With no server at all the system would fall back to a resolver outside the tunnel.
  if (dns.servers.empty()) dns.servers = default_dns_servers();
  dns.match_domains = std::vector<std::string>{""};
  settings.dns_settings = std::move(dns);

  // With neither port set, no proxy settings are attached at all.
  if (http_proxy_port == 0 && socks_proxy_port == 0) return settings;
  ne::ProxySettings proxy;
  // One HTTP proxy port serves both HTTP and HTTPS.
  if (http_proxy_port != 0) {
    proxy.http_enabled = true;
    proxy.http_server = ne::ProxyServer{kLoopbackProxyAddress, http_proxy_port};
    proxy.https_enabled = true;
    proxy.https_server = ne::ProxyServer{kLoopbackProxyAddress, http_proxy_port};
    note(vorn::format("configured HTTP/HTTPS proxy: 127.0.0.1:{}", http_proxy_port), oslog::Type::kInfo);
  }
  // SOCKS is offered only through the auto-configuration script, not as a fixed proxy server.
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
