// The network settings a provider of this system builds for its tunnel (one address, the
// default route into the tunnel, excluded ranges, MTU 1400, DNS for every query, the HTTP
// proxies and the SOCKS PAC script), for tests of whatever applies them.
#pragma once

#include <vector>

#include "vorn/network_extension/tunnel_network_settings.h"

namespace vorn::ne::testing {

inline TunnelNetworkSettings sample_tunnel_settings(std::vector<IPv4Route> excluded) {
  TunnelNetworkSettings s("100.64.0.1");
  s.ipv4_settings = IPv4Settings{{"100.64.0.2"}, {"255.255.255.0"}, {IPv4Route::default_route()}, std::move(excluded)};
  s.mtu = 1400;
  s.dns_settings = DNSSettings{{"8.8.8.8", "1.1.1.1"}, std::vector<std::string>{""}};
  ProxySettings p;
  p.http_enabled = p.https_enabled = true;
  p.http_server = p.https_server = ProxyServer{"127.0.0.1", 1087};
  p.auto_proxy_configuration_enabled = true;
  p.proxy_auto_configuration_javascript =
      "function FindProxyForURL(url, host) {\n    return \"SOCKS5 127.0.0.1:1086; SOCKS 127.0.0.1:1086; DIRECT\";\n}";
  s.proxy_settings = p;
  return s;
}

}  // namespace vorn::ne::testing
