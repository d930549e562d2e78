// The changes one set of tunnel network settings makes, as the journal records them, in the
// order they are made. Pure: checks the settings and lays out the records; the system is
// neither read nor touched here.
//
// Records ("op" and its members):
//   address    ifindex ifname address prefix protocol
//   mtu        ifindex ifname mtu                    (+ previous, read when made)
//   link_up    ifindex ifname                        (+ was_up, read when made)
//   route      family table destination prefix type("unicast"|"unreachable") protocol [ifindex]
//   rule       family priority table protocol [fwmark invert] [destination prefix]
//              [suppress_prefix_length]
//   resolv_conf path backup servers
//   resolved   ifindex ifname servers domains
//   file       path data (base64)
#pragma once

#include <vector>

#include <nlohmann/json.hpp>

#include "vorn/network_extension/network_settings_applier.h"

namespace vorn::ne {

// `use_resolved`: DNS goes to systemd-resolved rather than into resolv.conf.
Result<std::vector<nlohmann::json>, ProviderError> plan_changes(const TunnelNetworkSettings& settings,
                                                                const TunnelInterface& interface,
                                                                const ApplierSettings& applier, bool use_resolved);

// The state files of an applier in its state directory.
std::filesystem::path journal_path(const ApplierSettings& applier);
std::filesystem::path resolv_conf_backup_path(const ApplierSettings& applier);
std::filesystem::path pac_path(const ApplierSettings& applier);
std::filesystem::path proxy_env_path(const ApplierSettings& applier);

// systemd-resolved manages the resolver configuration: resolv.conf is a symlink into its
// runtime directory (the stub or the full file), and that directory exists.
bool resolved_manages_dns(const ApplierSettings& applier);

// A dotted IPv4 mask as a prefix length; none unless its bits are contiguous.
std::optional<int> prefix_from_mask(const std::string& mask);

}  // namespace vorn::ne
