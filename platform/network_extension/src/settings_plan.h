// The changes one set of tunnel network settings makes, as the journal records them, in the
// order they are made. Pure: checks the settings and lays out the records; the system is
// neither read nor touched here.
//
// Records ("op" and its members):
//   address    ifindex ifname address prefix protocol
//   mtu        ifindex ifname mtu                    (+ previous, read when made)
//   link_up    ifindex ifname                        (+ was_up, read when made)
//   route      family table destination prefix type("unicast"|"unreachable") protocol [ifindex] [metric]
//   rule       family priority table protocol [fwmark invert] [destination prefix]
//   resolv_conf path backup servers
//   resolved   ifindex ifname servers domains
//   file       path data (base64)
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorn/network_extension/network_settings_applier.h"
#include "vorn/network_extension/rtnetlink.h"

namespace vorn::ne {

// A network the machine is on: the connected prefix of an address of one of its links.
struct LocalNetwork {
  int family = 0;  // AF_INET, AF_INET6
  std::string destination;
  int prefix = 0;
  friend auto operator<=>(const LocalNetwork&, const LocalNetwork&) = default;
};

// The metric of the `unreachable` route that backs each route of our table: the highest, so
// that it decides only while the route over the interface is gone (the interface went down,
// was removed, or went with its provider).
inline constexpr std::uint32_t kFallbackMetric = 0xffffffff;

struct LocalNetworks {
  std::vector<LocalNetwork> kept;
  // Connected prefixes outside the private and link-local ranges, or wider than the range
  // they fall in: whatever the local network hands out, they stay inside the tunnel.
  std::vector<LocalNetwork> refused;
};

// The local networks that stay outside the tunnel: the prefixes of the addresses on links
// that are up, but for the tunnel's own, loopback and host-only addresses, and only inside
// the ranges a local network may use (10/8, 172.16/12, 192.168/16, 169.254/16, fc00::/7,
// fe80::/10). Only these, never whatever else the main table holds: a route pushed by the
// local network's DHCP server, or an address with a wide mask, must not draw the tunnel's
// traffic out of it.
LocalNetworks local_networks_of(const std::vector<netlink::LinkInfo>& links,
                                const std::vector<netlink::AddressInfo>& addresses, int tunnel_index);
// Whether a network lies within one of those ranges.
bool is_private_network(const LocalNetwork& network);
// The rule that keeps one local network outside the tunnel.
nlohmann::json local_network_rule(const LocalNetwork& network, const ApplierSettings& applier);
// Whether a change record is such a rule.
bool is_local_network_rule(const nlohmann::json& record, const ApplierSettings& applier);

// `use_resolved`: DNS goes to systemd-resolved rather than into resolv.conf. `local`: the
// networks that stay outside the tunnel (of the families the settings take in). What the plan
// leaves out or cannot do as asked (DNS servers past the first three, no servers at all) is
// logged unless `notes` is kQuiet: a preparation plans the same settings that its apply plans
// again, and the log says it once.
enum class PlanNotes : std::uint8_t { kLogged, kQuiet };
Result<std::vector<nlohmann::json>, ProviderError> plan_changes(const TunnelNetworkSettings& settings,
                                                                const TunnelInterface& interface,
                                                                const ApplierSettings& applier, bool use_resolved,
                                                                const std::vector<LocalNetwork>& local = {},
                                                                PlanNotes notes = PlanNotes::kLogged);

// The state files of an applier in its state directory.
std::filesystem::path journal_path(const ApplierSettings& applier);
std::filesystem::path resolv_conf_backup_path(const ApplierSettings& applier);
std::filesystem::path pac_path(const ApplierSettings& applier);
std::filesystem::path proxy_env_path(const ApplierSettings& applier);

// systemd-resolved manages the resolver configuration: resolv.conf is a symlink into its
// runtime directory (the stub or the full file), and that directory exists.
bool resolved_manages_dns(const ApplierSettings& applier);

// A dotted IPv4 mask as a prefix length; none unless its bits are contiguous.
std::optional<int> prefix_from_mask(std::string_view mask);

}  // namespace vorn::ne
