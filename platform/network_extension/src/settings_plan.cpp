/*
 * Turns one set of tunnel network settings into an ordered list of JSON change records, and picks
 * which local networks stay outside the tunnel, without reading or touching the system.
 * plan_changes checks the addresses, masks, routes, MTU, DNS servers and proxy servers, and
 * returns an error at the first bad value instead of a partial plan. Records come out in this
 * order: interface addresses, MTU and link-up; then table routes with their unreachable backups;
 * then rules; then DNS; then proxy files. Helpers turn dotted masks into prefix lengths and clear
 * host bits, so that routes and networks are recorded by their network address.
 */
#include "settings_plan.h"

#include <arpa/inet.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <algorithm>
#include <set>

#include "ne_log.h"
#include "vorn/base64.h"
#include "vorn/format.h"
#include "vorn/ip_address.h"
#include "vorn/network_extension/rtnetlink.h"

namespace vorn::ne {

using nlohmann::json;

std::filesystem::path journal_path(const ApplierSettings& a) { return a.state_directory / "network.journal"; }
std::filesystem::path resolv_conf_backup_path(const ApplierSettings& a) {
  return a.state_directory / "resolv.conf.backup";
}
std::filesystem::path pac_path(const ApplierSettings& a) { return a.state_directory / "proxy.pac"; }
std::filesystem::path proxy_env_path(const ApplierSettings& a) { return a.state_directory / "proxy.env"; }

std::optional<int> prefix_from_mask(std::string_view mask) {
  const std::optional<IpAddress> a = IpAddress::parse_v4(mask);
  if (!a) return std::nullopt;
  const std::uint32_t m = a->v4_number();
  const int prefix = __builtin_popcount(m);
  // Prefix 0 is handled on its own because shifting a 32-bit value by 32 is undefined behaviour.
  const std::uint32_t expected = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  if (m != expected) return std::nullopt;
  return prefix;
}

namespace {

ProviderError invalid(std::string what) { return settings_error(kNetworkSettingsInvalid, std::move(what)); }

// Text that parses as an IPv6 address is refused here, not accepted as some other family.
std::optional<netlink::Address> ipv4(std::string_view text) {
  auto a = netlink::Address::parse(text);
  if (!a || a->family != AF_INET) return std::nullopt;
  return a;
}

// Clears the bits of `address` past `prefix`.
void clear_host_bits(netlink::Address& address, int prefix) {
  for (int bit = prefix; bit < static_cast<int>(address.size()) * 8; ++bit) {
    address.bytes[bit / 8] &= static_cast<std::uint8_t>(~(0x80 >> (bit % 8)));
  }
}

// The network of a route: its address with the host bits cleared, and the prefix length.
std::optional<std::pair<std::string, int>> network_of(const IPv4Route& route) {
  auto address = ipv4(route.destination_address);
  auto prefix = prefix_from_mask(route.destination_subnet_mask);
  if (!address || !prefix) return std::nullopt;
  clear_host_bits(*address, *prefix);
  return std::make_pair(address->to_string(), *prefix);
}

// Only used in error messages, so it shows the route's raw text as given.
std::string route_text(const IPv4Route& r) { return r.destination_address + "/" + r.destination_subnet_mask; }

json link_record(const char* op, const TunnelInterface& interface) {
  return json{{"op", op}, {"ifindex", interface.index}, {"ifname", interface.name}};
}

// Any family other than AF_INET6 is recorded as 4. The applier's route protocol is stamped on
// every rule.
json rule(int family, std::uint32_t priority, std::uint32_t table, const ApplierSettings& a) {
  return json{{"op", "rule"}, {"family", family == AF_INET6 ? 6 : 4}, {"priority", priority},
              {"table", table}, {"protocol", a.route_protocol}};
}

}  // namespace

bool is_private_network(const LocalNetwork& network) {
  struct Range {
    int family;
    const char* address;
    int prefix;
  };
  static const Range kRanges[] = {{AF_INET, "10.0.0.0", 8},     {AF_INET, "172.16.0.0", 12},
                                  {AF_INET, "192.168.0.0", 16}, {AF_INET, "169.254.0.0", 16},
                                  {AF_INET6, "fc00::", 7},      {AF_INET6, "fe80::", 10}};
  auto address = netlink::Address::parse(network.destination);
  // An address whose parsed family differs from the declared one is never private.
  if (!address || address->family != network.family) return false;
  for (const Range& range : kRanges) {
    if (range.family != network.family || network.prefix < range.prefix) continue;
    netlink::Address within = *address;
    clear_host_bits(within, range.prefix);
    if (within == *netlink::Address::parse(range.address)) return true;
  }
  return false;
}

LocalNetworks local_networks_of(const std::vector<netlink::LinkInfo>& links,
                                const std::vector<netlink::AddressInfo>& addresses, int tunnel_index) {
  // Usable links are up, not loopback, and not the tunnel itself.
  std::set<int> usable;
  for (const auto& link : links) {
    if (link.index != tunnel_index && (link.flags & IFF_UP) && !(link.flags & IFF_LOOPBACK)) usable.insert(link.index);
  }
  std::set<LocalNetwork> kept;
  std::set<LocalNetwork> refused;
  for (const auto& a : addresses) {
    // Addresses flagged as deleted, and addresses on links that are not usable, are left out.
    if (a.deleted || !usable.count(a.index)) continue;
    // bits is 32 for IPv4 and 128 for IPv6.
    const int bits = static_cast<int>(a.address.size()) * 8;
    // A /0 would be every destination, a host prefix no network at all.
    if (a.prefix_length == 0 || a.prefix_length >= bits) continue;
    netlink::Address network = a.address;
    clear_host_bits(network, a.prefix_length);
    LocalNetwork n{a.address.family, network.to_string(), a.prefix_length};
    (is_private_network(n) ? kept : refused).insert(std::move(n));
  }
  return {{kept.begin(), kept.end()}, {refused.begin(), refused.end()}};
}

json local_network_rule(const LocalNetwork& network, const ApplierSettings& applier) {
  // The rule sends matching traffic to the main table at the local-networks priority, ahead of the
  // tunnel rule.
  json r = rule(network.family, applier.local_networks_priority, RT_TABLE_MAIN, applier);
  r["destination"] = network.destination;
  r["prefix"] = network.prefix;
  return r;
}

bool is_local_network_rule(const json& record, const ApplierSettings& applier) {
  // Matching goes by op and priority alone, so any rule at that priority counts, whatever its
  // destination.
  return record.value("op", std::string()) == "rule" &&
         record.value("priority", std::int64_t{-1}) == std::int64_t{applier.local_networks_priority};
}

Result<std::vector<json>, ProviderError> plan_changes(const TunnelNetworkSettings& settings,
                                                      const TunnelInterface& interface,
                                                      const ApplierSettings& applier, bool use_resolved,
                                                      const std::vector<LocalNetwork>& local, PlanNotes notes) {
  // The lambda captures notes by value, and kQuiet drops every note.
  auto note = [notes](const std::string& text) {
    if (notes == PlanNotes::kLogged) log().write(oslog::Type::kDefault, text);
  };
  std::vector<json> out;
  const std::uint8_t proto = applier.route_protocol;

  // Interface.
  std::vector<std::pair<std::string, int>> included;
  std::vector<std::pair<std::string, int>> excluded;
  // Without IPv4 settings there are no addresses, included or excluded routes, or IPv4 rules.
  if (settings.ipv4_settings) {
    const IPv4Settings& v4 = *settings.ipv4_settings;
    // Addresses and masks are paired by position.
    if (v4.addresses.size() != v4.subnet_masks.size()) {
      return err(invalid("IPv4 addresses and subnet masks differ in number"));
    }
    for (std::size_t i = 0; i < v4.addresses.size(); ++i) {
      auto address = ipv4(v4.addresses[i]);
      auto prefix = prefix_from_mask(v4.subnet_masks[i]);
      if (!address || !prefix) {
        return err(invalid("invalid IPv4 address " + vorn::debug(v4.addresses[i] + "/" + v4.subnet_masks[i])));
      }
      json r = link_record("address", interface);
      r["address"] = address->to_string();
      r["prefix"] = *prefix;
      // The protocol number marks the address as one this applier added.
      r["protocol"] = proto;
      out.push_back(std::move(r));
    }
    std::set<std::pair<std::string, int>> seen;
    for (const auto& route : v4.included_routes) {
      auto net = network_of(route);
      if (!net) return err(invalid("invalid included route " + route_text(route)));
      if (seen.insert(*net).second) included.push_back(*net);
    }
    seen.clear();
    for (const auto& route : v4.excluded_routes) {
      auto net = network_of(route);
      if (!net) return err(invalid("invalid excluded route " + route_text(route)));
      if (seen.insert(*net).second) excluded.push_back(*net);
    }
  }
  if (settings.mtu) {
    // The accepted range is 576 to 65535 inclusive.
    if (*settings.mtu < 576 || *settings.mtu > 65535) return err(invalid("invalid MTU " + std::to_string(*settings.mtu)));
    json r = link_record("mtu", interface);
    r["mtu"] = *settings.mtu;
    out.push_back(std::move(r));
  }
  // link_up is always planned, even with no IPv4 settings or MTU.
  out.push_back(link_record("link_up", interface));

  // Our table: the included routes over the interface, each backed by an unreachable route
  // that refuses its traffic at once while the interface is down or gone (the kernel takes a
  // route over an interface away with it), and IPv6 refused at once.
  for (const auto& [destination, prefix] : included) {
    // The unicast routes are listed before their unreachable backups. Each backup has no ifindex
    // and uses the highest metric.
    out.push_back(json{{"op", "route"}, {"family", 4}, {"table", applier.table}, {"destination", destination},
                       {"prefix", prefix}, {"type", "unicast"}, {"protocol", proto}, {"ifindex", interface.index}});
  }
  for (const auto& [destination, prefix] : included) {
    out.push_back(json{{"op", "route"}, {"family", 4}, {"table", applier.table}, {"destination", destination},
                       {"prefix", prefix}, {"type", "unreachable"}, {"protocol", proto}, {"metric", kFallbackMetric}});
  }
  // This IPv6 route is always planned, even without IPv6 routes from the settings.
  out.push_back(json{{"op", "route"}, {"family", 6}, {"table", applier.table}, {"destination", "::"}, {"prefix", 0},
                     {"type", "unreachable"}, {"protocol", proto}});

  // Rules. The one that diverts traffic into our table comes last, once everything that
  // must stay outside has its rule.
  std::vector<int> families;
  // IPv6 rules are always planned; IPv4 rules only when IPv4 settings are present.
  if (settings.ipv4_settings) families.push_back(AF_INET);
  families.push_back(AF_INET6);
  for (int family : families) {
    // Marked traffic looks up main at marked_priority.
    json r = rule(family, applier.marked_priority, RT_TABLE_MAIN, applier);
    r["fwmark"] = applier.fwmark;
    out.push_back(std::move(r));
  }
  for (const auto& [destination, prefix] : excluded) {
    // An excluded route becomes a rule that sends its destination to main, not a route in our
    // table.
    json r = rule(AF_INET, applier.excluded_priority, RT_TABLE_MAIN, applier);
    r["destination"] = destination;
    r["prefix"] = prefix;
    out.push_back(std::move(r));
  }
  for (const auto& network : local) {
    // Local networks of a family that gets no rules are dropped. For example, an IPv4 network is
    // dropped when there are no IPv4 settings.
    if (std::find(families.begin(), families.end(), network.family) != families.end()) {
      out.push_back(local_network_rule(network, applier));
    }
  }
  for (int family : families) {
    // "Not marked" rather than "the rest": a marked packet for which main has no route
    // must fail, never loop back into the tunnel.
    json r = rule(family, applier.tunnel_priority, applier.table, applier);
    r["fwmark"] = applier.fwmark;
    r["invert"] = true;
    out.push_back(std::move(r));
  }

  // DNS.
  if (settings.dns_settings) {
    const DNSSettings& dns = *settings.dns_settings;
    // The records hold each server as its address prints, never as the text it came in: what
    // stands around an address in that text must not reach resolv.conf or resolvectl.
    std::vector<std::string> servers;
    // Each server is parsed and printed again. One bad entry fails the whole plan.
    for (const auto& server : dns.servers) {
      const std::optional<IpAddress> address = IpAddress::parse(server);
      if (!address) return err(invalid("invalid DNS server " + vorn::debug(server)));
      servers.push_back(address->to_string());
    }
    // With no servers, no DNS record is planned at all.
    if (servers.empty()) {
      note("DNS settings without servers: the resolver configuration stays as it is");
    } else if (use_resolved) {
      json domains = json::array();
      // With no domain list, or a list that contains an empty name, every name goes to the tunnel
      // through ".".
      const bool everything = !dns.match_domains ||
                              std::find(dns.match_domains->begin(), dns.match_domains->end(), "") != dns.match_domains->end();
      if (everything) {
        domains.push_back(json{{"name", "."}, {"routing_only", true}});
      } else {
        for (const auto& d : *dns.match_domains) domains.push_back(json{{"name", d}, {"routing_only", true}});
      }
      json r = link_record("resolved", interface);
      r["servers"] = std::move(servers);
      r["domains"] = std::move(domains);
      out.push_back(std::move(r));
    } else {
      // The domain list does not change the resolv.conf record; it only produces a note.
      if (dns.match_domains && std::find(dns.match_domains->begin(), dns.match_domains->end(), "") ==
                                   dns.match_domains->end()) {
        note("resolv.conf cannot send only some domains to the tunnel's DNS servers: they answer every name");
      }
      if (servers.size() > kResolvConfMaxServers) {
        note("resolv.conf names the first " + std::to_string(kResolvConfMaxServers) + " of the " +
             std::to_string(servers.size()) + " DNS servers: the system's resolver uses no more");
        // Servers beyond the limit are dropped from the end, so the first ones are kept.
        servers.resize(kResolvConfMaxServers);
      }
      out.push_back(json{{"op", "resolv_conf"},
                         {"path", applier.resolv_conf.string()},
                         {"backup", resolv_conf_backup_path(applier).string()},
                         {"servers", std::move(servers)}});
    }
  }

  // Proxies.
  if (settings.proxy_settings) {
    const ProxySettings& p = *settings.proxy_settings;
    std::string env;
    auto add = [&](bool enabled, const std::optional<ProxyServer>& server, const char* lower,
                   const char* upper) -> Result<void, ProviderError> {
      if (!enabled) return {};
      const std::optional<IpAddress> address = server ? IpAddress::parse(server->address) : std::nullopt;
      // An enabled proxy with no server, an address that does not parse, or port 0 fails the plan.
      if (!address || server->port == 0) return err(invalid(std::string("invalid ") + lower + " server"));
      // Only IPv4 is written bare in a URL; an IPv6 address goes in brackets.
      const std::string host = address->is_v4() ? address->to_string() : "[" + address->to_string() + "]";
      const std::string url = "http://" + host + ":" + std::to_string(server->port);
      env += std::string(lower) + "=" + url + "\n" + upper + "=" + url + "\n";
      return {};
    };
    // HTTP is checked before HTTPS, and the first error ends the plan with no records.
    if (auto r = add(p.http_enabled, p.http_server, "http_proxy", "HTTP_PROXY"); !r) return err(r.error());
    if (auto r = add(p.https_enabled, p.https_server, "https_proxy", "HTTPS_PROXY"); !r) return err(r.error());
    // The env file is planned only if at least one proxy was enabled.
    if (!env.empty()) {
      out.push_back(json{{"op", "file"}, {"path", proxy_env_path(applier).string()}, {"data", base64_encode(env)}});
    }
    // The PAC file is planned on its own, whether or not any env lines were written.
    if (p.auto_proxy_configuration_enabled) {
      // Base64 keeps the script byte for byte, whatever it holds.
      out.push_back(json{{"op", "file"},
                         {"path", pac_path(applier).string()},
                         {"data", base64_encode(p.proxy_auto_configuration_javascript)}});
    }
  }
  return out;
}

}  // namespace vorn::ne
