// The tunnel's network settings, built when the engine is ready: the interface's address,
// every destination into the tunnel but the directly routed ranges, the DNS servers, the MTU,
// and the system proxies pointing at the engine's local listeners.
//
//   ne::TunnelNetworkSettings s = create_tunnel_settings(dns_list, "10.0.0.0/8, 192.168.0.0/16", 1087, 1086);
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/ip_address.h"
#include "vorn/network_extension/tunnel_network_settings.h"
#include "vorn/network_extension/tunnel_options.h"

namespace vorn::tunnel_provider {

inline constexpr const char* kTunnelRemoteAddress = "100.64.0.1";
inline constexpr const char* kTunnelAddress = "100.64.0.2";
inline constexpr const char* kTunnelSubnetMask = "255.255.255.0";
inline constexpr int kTunnelMtu = 1400;
inline constexpr const char* kLoopbackProxyAddress = "127.0.0.1";

// The servers used when the options name none that can be used.
const ne::Strings& default_dns_servers();

// The most direct entries a start takes: the host's list is the private ranges, a few public
// resolvers, one address per node and the API host's, far fewer. Each entry is a rule that
// root adds, so a start with more fails rather than keep the machine busy with them.
inline constexpr std::size_t kMaxDirectIpCidrs = 4096;

// The entries of a comma-separated list (`direct_ip_cidrs`, `remote_dns_servers`): split at
// ",", trimmed of white space and line breaks, empty ones dropped (repeats kept). Any other
// byte, a NUL among them, stays part of its entry, which its reader then refuses whole.
std::vector<std::string_view> list_entries(std::string_view list);

// One directly routed range: an IPv4 network (host bits cleared) and its prefix length.
struct DirectRange {
  IpAddress network;
  int prefix = 0;

  // The excluded route: the network and its dotted mask.
  ne::IPv4Route route() const;
  // "10.0.0.0/8", printed from the network's bytes.
  std::string to_string() const;
  friend bool operator==(const DirectRange&, const DirectRange&) = default;
  friend auto operator<=>(const DirectRange&, const DirectRange&) = default;
};

// One range from "address/prefix": an IPv4 address in dotted decimal, one "/", and a decimal
// prefix length 0-32 without a sign, the whole text and nothing else. None for anything else.
std::optional<DirectRange> direct_range(std::string_view text);
// The same as the excluded route it gives.
std::optional<ne::IPv4Route> route_from_cidr(std::string_view text);

// The distinct ranges of a `direct_ip_cidrs` text in the order first met (entries that differ
// only in host bits are one range), and its distinct entries that are no range, as they were
// given.
struct DirectRanges {
  std::vector<DirectRange> ranges;
  std::vector<std::string> invalid;
};
DirectRanges read_direct_ranges(std::string_view direct_ip_cidrs);
// The ranges as the engine takes them: "10.0.0.0/8,192.168.0.0/16".
std::string direct_ranges_text(const std::vector<DirectRange>& ranges);

// "ignoring invalid <key>: ["a", "b"]": the log line for the entries of a list that were
// skipped.
std::string ignored_entries_line(std::string_view key, const std::vector<std::string>& entries);

// The proxy auto-configuration script that sends everything to the local SOCKS listener.
std::string proxy_auto_configuration_script(std::uint16_t socks_port);

// The settings object. Direct entries are split at ",", trimmed, and each distinct route is
// excluded once; entries that are not routes are logged and skipped. DNS servers must be IP
// literals, each the whole entry, and go on as their addresses print (a NUL and what follows
// it never reach a resolver file); a list that is missing, empty or holds none takes the two
// defaults. Proxies only when a port is not 0. What it skips and what it configures is logged
// unless `notes` is kQuiet (the same settings built ahead of the start's own build).
enum class SettingsNotes : std::uint8_t { kLogged, kQuiet };
ne::TunnelNetworkSettings create_tunnel_settings(const std::optional<ne::Strings>& remote_dns_servers,
                                                 const std::optional<std::string>& direct_ip_cidrs,
                                                 std::uint16_t http_proxy_port, std::uint16_t socks_proxy_port,
                                                 SettingsNotes notes = SettingsNotes::kLogged);

}  // namespace vorn::tunnel_provider
