// The tunnel's network settings as a provider hands them to the platform: the interface's
// IPv4 addresses, which destinations go into the tunnel and which stay outside, the MTU, the
// DNS servers and the system proxies. Addresses are texts, as the provider writes them; the
// applier checks them when it applies the settings.
//
//   TunnelNetworkSettings s("100.64.0.1");
//   s.ipv4_settings = IPv4Settings{{"100.64.0.2"}, {"255.255.255.0"}};
//   s.ipv4_settings->included_routes = {IPv4Route::default_route()};
//   s.mtu = 1400;
//   s.dns_settings = DNSSettings{{"8.8.8.8", "1.1.1.1"}};
//   s.dns_settings->match_domains = {""};   // every query
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorn::ne {

struct IPv4Route {
  std::string destination_address;
  std::string destination_subnet_mask;

  // 0.0.0.0 with mask 0.0.0.0.
  static IPv4Route default_route() { return {"0.0.0.0", "0.0.0.0"}; }
  friend bool operator==(const IPv4Route&, const IPv4Route&) = default;
};

struct IPv4Settings {
  std::vector<std::string> addresses;
  std::vector<std::string> subnet_masks;  // one per address
  std::vector<IPv4Route> included_routes;
  std::vector<IPv4Route> excluded_routes;
  friend bool operator==(const IPv4Settings&, const IPv4Settings&) = default;
};

struct DNSSettings {
  std::vector<std::string> servers;
  // None: the servers answer only what no other resolver takes; one empty domain: every
  // query goes to them.
  std::optional<std::vector<std::string>> match_domains;
  friend bool operator==(const DNSSettings&, const DNSSettings&) = default;
};

struct ProxyServer {
  std::string address;
  std::uint16_t port = 0;
  friend bool operator==(const ProxyServer&, const ProxyServer&) = default;
};

struct ProxySettings {
  bool http_enabled = false;
  std::optional<ProxyServer> http_server;
  bool https_enabled = false;
  std::optional<ProxyServer> https_server;
  bool auto_proxy_configuration_enabled = false;
  std::string proxy_auto_configuration_javascript;
  std::optional<std::vector<std::string>> match_domains;
  friend bool operator==(const ProxySettings&, const ProxySettings&) = default;
};

struct TunnelNetworkSettings {
  TunnelNetworkSettings() = default;
  explicit TunnelNetworkSettings(std::string remote_address) : tunnel_remote_address(std::move(remote_address)) {}

  std::string tunnel_remote_address;
  std::optional<IPv4Settings> ipv4_settings;
  std::optional<int> mtu;
  std::optional<DNSSettings> dns_settings;
  std::optional<ProxySettings> proxy_settings;
  friend bool operator==(const TunnelNetworkSettings&, const TunnelNetworkSettings&) = default;
};

}  // namespace vorn::ne
