// The engine's configuration record (`Config`), which `brimlet_start` assembles in code from
// its arguments (`BrimletConfig::to_config`) and the runtime start turns into a running
// engine. There is no configuration file: everything here is plain values.
//
//   BrimletConfig args{.server_ip = "203.0.113.7", .server_port = 443, .mode = "smart", ...};
//   Config config = args.to_config();              // logs the assembly, never fails
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brimlet/config/domain_rule.h"
#include "vorn/oslog/log.h"

namespace brimlet {

enum class LogLevel : std::uint8_t { kTrace = 0, kDebug = 1, kInfo = 2, kWarn = 3, kError = 4 };

// Exact, case-sensitive: "trace", "debug", "info", "warn", "error"; anything else Info.
LogLevel parse_log_level(std::string_view text);
vorn::log::LevelFilter level_filter(LogLevel level);

// The provider's packet callbacks (C convention).
using ReadFn = std::int32_t (*)(void* ctx, std::uint8_t* buf, std::int32_t cap);
using WriteFn = std::int32_t (*)(void* ctx, const std::uint8_t* buf, std::int32_t len);

inline constexpr std::string_view kTunProtocol = "tun";
inline constexpr std::string_view kHysteriaProtocol = "hysteria";
inline constexpr std::string_view kDirectProtocol = "direct";

// The TUN inbound's settings. Both fake-DNS lists empty: every domain gets a pool address.
struct InboundSettings {
  std::vector<std::string> fake_dns_exclude;
  std::vector<std::string> fake_dns_include;
  ReadFn read_fn = nullptr;
  WriteFn write_fn = nullptr;
  void* read_ctx = nullptr;
  void* write_ctx = nullptr;
  std::int64_t mtu = 0;
  bool auto_route = false;  // the "auto" flag; logged only
};

struct Inbound {
  std::string protocol;  // "tun"
  std::string tag;
  InboundSettings settings;
};

// The tunnel outbound's settings. The auth text is a secret: never logged.
struct TunnelSettings {
  std::string server;      // an IP literal
  std::uint32_t port = 0;  // holds a 16-bit port
  std::string auth;
  std::int64_t cc_rx = 0;  // bytes per second, sent to the node
  std::int64_t cc_tx = 0;  // bytes per second, the Brutal send rate (below 0 counts as 0)
  std::string device_id;
  std::string api_endpoint;  // host, ':', port
};

struct Outbound {
  std::string protocol;  // "hysteria", "direct"; others are skipped by the start
  std::string tag;
  std::optional<TunnelSettings> settings;
};

struct DnsConfig {
  std::vector<std::string> servers;  // IP literals, queried on port 53
  std::map<std::string, std::vector<std::string>> hosts;
};

struct Config {
  std::vector<Inbound> inbounds;
  std::vector<Outbound> outbounds;  // the first one's tag is the default route
  std::vector<RoutingRule> rules;
  std::optional<DnsConfig> dns;
  bool domain_resolve = false;
  LogLevel log_level = LogLevel::kInfo;
  std::uint16_t http_proxy_port = 0;   // 0: no local HTTP proxy
  std::uint16_t socks_proxy_port = 0;  // 0: no local SOCKS proxy
};

// The arguments of `brimlet_start`, texts already converted (an absent text is empty, the
// defaults applied).
struct BrimletConfig {
  ReadFn read_fn = nullptr;
  void* read_ctx = nullptr;
  WriteFn write_fn = nullptr;
  void* write_ctx = nullptr;
  std::int32_t mtu = 0;
  std::string server_ip;
  std::uint16_t server_port = 0;
  std::string auth;
  std::int64_t cc_rx = 0;
  std::int64_t cc_tx = 0;
  std::string device_id;
  std::string api_endpoint;
  std::string dns_servers;
  std::string mode = "smart";
  std::string log_level = "info";
  std::uint16_t http_proxy_port = 0;
  std::uint16_t socks_proxy_port = 0;
  std::string asset_dir;
  std::string direct_ip_cidrs;

  // One TUN inbound; "hysteria_out" then "Direct"; the direct rules (API host, node, direct
  // ranges, and in mode "smart" GEOIP cn and SMART); the DNS servers ("1.1.1.1" for an empty
  // text). Logs the assembly; invalid ranges are skipped with a warning.
  Config to_config() const;
};

// The DNS server list of a comma-separated text: pieces trimmed, empty ones dropped; an empty
// text gives "1.1.1.1".
std::vector<std::string> parse_dns_servers(std::string_view text);

}  // namespace brimlet
