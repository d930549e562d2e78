/*
 * Turns the flat BrimletConfig into the engine's Config: one TUN inbound carrying the packet
 * callbacks, the tunnel outbound followed by the direct one, routing rules that send chosen
 * destinations direct, the DNS server list and the local proxy ports.
 */
#include "brimlet/config/config.h"

#include <algorithm>
#include <filesystem>

#include "vorn/ascii_text.h"
#include "brimlet/outbound.h"
#include "brimlet/session.h"
#include "vorn/format.h"

namespace brimlet {

namespace {

constexpr const char* kTarget = "brimlet::config";

std::vector<RoutingRule> build_rules(const BrimletConfig& args) {
  const std::string direct(kDirectTag);
  std::vector<RoutingRule> rules;

  const std::string_view api_host =
      std::string_view(args.api_endpoint).substr(0, args.api_endpoint.find(':'));
  if (!api_host.empty()) {
    if (std::optional<asio::ip::address> ip = parse_ip_literal(api_host)) {
      rules.push_back({direct, IpExactRule{*ip}});
    } else {
      rules.push_back({direct, DomainKeywordRule{std::string(api_host)}});
    }
  }

  // The server is sent direct only when it is an IP literal; a host name adds no rule.
  if (std::optional<asio::ip::address> ip = parse_ip_literal(args.server_ip)) {
    rules.push_back({direct, IpExactRule{*ip}});
  }

  std::vector<IpCidr> ranges = parse_cidr_list(args.direct_ip_cidrs);
  if (!ranges.empty()) {
    VLOG_INFO(kTarget, "[BrimletConfig] 添加 {} 条 CIDR 直连规则: {}", ranges.size(),
              args.direct_ip_cidrs);
    rules.push_back({direct, IpCidrListRule{std::move(ranges)}});
  }

  // Rules keep their push order: API host, server IP, CIDR list, then in smart mode GeoIP cn and
  // the smart rule; each one sends to the direct outbound.
  if (args.mode == "smart") {
    VLOG_INFO(kTarget, "[BrimletConfig] smart mode: adding GEOIP(cn) + SMART rules");
    const std::string path = (std::filesystem::path(args.asset_dir) / "geo.mmdb").string();
    rules.push_back({direct, GeoIpRule{path, "cn"}});
    rules.push_back({direct, SmartRule{}});
  }

  VLOG_INFO(kTarget, "[BrimletConfig] total {} routing rules, FINAL -> hysteria_out (first outbound)",
            rules.size());
  return rules;
}

}  // namespace

LogLevel parse_log_level(std::string_view text) {
  // Any other text, "info" and empty included, gives info.
  if (text == "trace") return LogLevel::kTrace;
  if (text == "debug") return LogLevel::kDebug;
  if (text == "warn") return LogLevel::kWarn;
  if (text == "error") return LogLevel::kError;
  return LogLevel::kInfo;
}

vorn::log::LevelFilter level_filter(LogLevel level) {
  using vorn::log::LevelFilter;
  switch (level) {
    case LogLevel::kTrace: return LevelFilter::kTrace;
    case LogLevel::kDebug: return LevelFilter::kDebug;
    case LogLevel::kInfo: return LevelFilter::kInfo;
    case LogLevel::kWarn: return LevelFilter::kWarn;
    case LogLevel::kError: return LevelFilter::kError;
  }
  return LevelFilter::kInfo;
}

std::vector<std::string> parse_dns_servers(std::string_view text) {
  // Empty text gives the one default server; text of only commas and spaces gives an empty list.
  if (text.empty()) return {"1.1.1.1"};
  std::vector<std::string> servers;
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t comma = std::min(text.find(',', start), text.size());
    std::string_view piece = vorn::trim_ascii(text.substr(start, comma - start));
    if (!piece.empty()) servers.emplace_back(piece);
    start = comma + 1;
  }
  return servers;
}

Config BrimletConfig::to_config() const {
  VLOG_INFO(kTarget, "[BrimletConfig] to_config: mode={}, server={}:{}, dns={}, http_proxy_port={}",
            mode, server_ip, server_port, dns_servers, http_proxy_port);
  Config config;
  config.log_level = parse_log_level(log_level);

  InboundSettings tun;
  tun.read_fn = read_fn;
  tun.read_ctx = read_ctx;
  tun.write_fn = write_fn;
  tun.write_ctx = write_ctx;
  // A negative mtu is clamped to 0.
  tun.mtu = std::max<std::int64_t>(mtu, 0);
  config.inbounds.push_back({std::string(kTunProtocol), std::string(kTunInboundTag), std::move(tun)});

  TunnelSettings tunnel{server_ip, server_port, auth, cc_rx, cc_tx, device_id, api_endpoint};
  // Order matters: the tunnel outbound is first and direct second, the first being the one
  // build_rules logs as FINAL.
  config.outbounds.push_back({std::string(kHysteriaProtocol), std::string(kTunnelTag), tunnel});
  config.outbounds.push_back({std::string(kDirectProtocol), std::string(kDirectTag), std::nullopt});

  config.rules = build_rules(*this);
  config.dns = DnsConfig{parse_dns_servers(dns_servers), {}};
  config.domain_resolve = false;
  config.http_proxy_port = http_proxy_port;
  config.socks_proxy_port = socks_proxy_port;
  return config;
}

}  // namespace brimlet
