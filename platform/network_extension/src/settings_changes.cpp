/*
 * Applies, and later takes back, the records of a JSON change journal: addresses, MTU, link state,
 * routes, rules, the resolver file, resolved link settings and written files. prepare_change
 * stores the state before a change into the record itself: the old MTU, whether the link was up,
 * or a backup of the resolver file. make_change carries out a record through netlink requests, the
 * resolved client or file writes. revert_change undoes a record only when it passes the UndoScope
 * checks on interface, protocol marker or path. remove_by_protocol clears every rule, route and
 * address carrying the marker, independent of the journal.
 */
#include "settings_changes.h"

#include <linux/fib_rules.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cerrno>

#include "ne_log.h"
#include "resolv_conf.h"
#include "settings_plan.h"
#include "vorn/base64.h"
#include "vorn/file_io.h"

namespace vorn::ne {

using nlohmann::json;
using netlink::Address;
using netlink::Builder;

namespace {

// Members of a record as the plan wrote them; a record that lacks one is refused whole.
struct Fields {
  // Refers to the record, which must outlive the Fields.
  const json& r;
  bool ok = true;

  // A missing or non-integer member clears ok and returns 0. Callers read every field first and
  // test ok once at the end.
  std::int64_t integer(const char* key) {
    auto it = r.find(key);
    if (it == r.end() || !it->is_number_integer()) {
      ok = false;
      return 0;
    }
    return it->get<std::int64_t>();
  }
  std::string text(const char* key) {
    auto it = r.find(key);
    if (it == r.end() || !it->is_string()) {
      ok = false;
      return {};
    }
    return it->get<std::string>();
  }
  // Optional member: when it is absent or not a boolean it reads as false, and ok is left
  // unchanged.
  bool flag(const char* key) {
    auto it = r.find(key);
    return it != r.end() && it->is_boolean() && it->get<bool>();
  }
  // Tests presence only. A present member is still type-checked by the integer or text call that
  // follows.
  bool has(const char* key) const { return r.contains(key); }
};

// A missing or non-string op gives an empty string, which no branch matches, so the record ends as
// unreadable.
std::string op_of(const json& r) { return r.contains("op") && r["op"].is_string() ? r["op"].get<std::string>() : ""; }

bool already_gone(const std::error_code& e) {
  const int v = e.value();
  return v == ENOENT || v == ESRCH || v == EADDRNOTAVAIL || v == ENODEV || v == ENXIO;
}

Result<void, std::string> netlink_result(Result<void, std::error_code> r, const std::string& what, bool undoing) {
  if (r) return {};
  // Only an undo tolerates these errors: the object is already gone, so the undo has nothing left
  // to do.
  if (undoing && already_gone(r.error())) return {};
  return err(what + ": " + r.error().message());
}

Result<void, std::string> change_result(ChangeContext& ctx, Result<void, std::error_code> r, const std::string& what) {
  // The raw error_code is kept in ctx.refusal before it is turned into text.
  if (!r) ctx.refusal = r.error();
  return netlink_result(std::move(r), what, false);
}

// The interface a record names, when it still exists under that name (an index of a removed
// interface is not handed out again soon, but a name check costs nothing).
bool same_link(int index, const std::string& name) {
  char buf[IF_NAMESIZE] = {};
  // False when no interface has that index, or when the index now belongs to an interface with a
  // different name.
  return ::if_indextoname(static_cast<unsigned>(index), buf) != nullptr && name == buf;
}

std::optional<netlink::LinkInfo> find_link(netlink::Socket& nl, int index) {
  // Dumps every link on each call, and a failed dump counts as not found.
  auto links = nl.dump(netlink::dump_request(RTM_GETLINK, AF_UNSPEC));
  if (!links) return std::nullopt;
  for (const auto& m : *links) {
    auto info = netlink::parse_link(m.view());
    if (info && info->index == index) return info;
  }
  return std::nullopt;
}

Builder address_message(std::uint16_t type, std::uint16_t flags, int index, const Address& address, int prefix,
                        std::optional<std::uint8_t> protocol) {
  Builder b(type, flags);
  ifaddrmsg h{};
  h.ifa_family = static_cast<std::uint8_t>(address.family);
  h.ifa_prefixlen = static_cast<std::uint8_t>(prefix);
  h.ifa_scope = RT_SCOPE_UNIVERSE;
  h.ifa_index = static_cast<std::uint32_t>(index);
  b.set_header(h);
  // Local and address are set to the same value, so no separate peer is configured. Deletions pass
  // no protocol.
  b.put_address(IFA_LOCAL, address);
  b.put_address(IFA_ADDRESS, address);
  if (protocol) b.put_u8(IFA_PROTO, *protocol);
  return b;
}

Builder link_message(int index, std::optional<std::uint32_t> mtu, std::optional<bool> up) {
  Builder b(RTM_NEWLINK, 0);
  ifinfomsg h{};
  h.ifi_family = AF_UNSPEC;
  h.ifi_index = index;
  // ifi_change masks the change to IFF_UP alone, so other flags are kept. With no up value the
  // mask is zero and the link's state is left as it is.
  if (up) {
    h.ifi_flags = *up ? IFF_UP : 0;
    h.ifi_change = IFF_UP;
  }
  b.set_header(h);
  if (mtu) b.put_u32(IFLA_MTU, *mtu);
  return b;
}

struct RouteFields {
  int family = 0;
  std::uint32_t table = 0;
  std::optional<Address> destination;
  int prefix = 0;
  std::uint8_t type = RTN_UNICAST;
  std::uint8_t protocol = 0;
  int ifindex = 0;
  std::optional<std::uint32_t> metric;
};

Builder route_message(std::uint16_t type, std::uint16_t flags, const RouteFields& s) {
  Builder b(type, flags);
  rtmsg h{};
  h.rtm_family = static_cast<unsigned char>(s.family);
  h.rtm_dst_len = static_cast<unsigned char>(s.prefix);
  // The one-byte header cannot hold tables above 255, so it gets RT_TABLE_UNSPEC and RTA_TABLE
  // always carries the full number: table 1000 goes out as 0 in the header and 1000 in the
  // attribute.
  h.rtm_table = static_cast<unsigned char>(s.table < 256 ? s.table : RT_TABLE_UNSPEC);
  h.rtm_protocol = s.protocol;
  h.rtm_type = s.type;
  if (type == RTM_DELROUTE) {
    h.rtm_scope = RT_SCOPE_NOWHERE;  // any scope
  } else {
    // A unicast route is added with link scope, and an unreachable route with universe scope.
    h.rtm_scope = s.type == RTN_UNICAST ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
  }
  b.set_header(h);
  b.put_u32(RTA_TABLE, s.table);
  // No destination attribute is added for prefix 0, so a default route carries none.
  if (s.destination && s.prefix > 0) b.put_address(RTA_DST, *s.destination);
  if (s.ifindex > 0) b.put_u32(RTA_OIF, static_cast<std::uint32_t>(s.ifindex));
  if (s.metric) b.put_u32(RTA_PRIORITY, *s.metric);
  return b;
}

Builder rule_message(std::uint16_t type, std::uint16_t flags, const netlink::RuleInfo& r) {
  Builder b(type, flags);
  fib_rule_hdr h{};
  h.family = static_cast<std::uint8_t>(r.family);
  h.dst_len = r.destination_length;
  // The table is split between the one-byte header and FRA_TABLE in the same way as for routes.
  // The protocol is always sent, so the rule carries the marker.
  h.table = static_cast<std::uint8_t>(r.table < 256 ? r.table : RT_TABLE_UNSPEC);
  h.action = r.action;
  h.flags = r.flags;
  b.set_header(h);
  if (r.priority) b.put_u32(FRA_PRIORITY, *r.priority);
  b.put_u32(FRA_TABLE, r.table);
  b.put_u8(FRA_PROTOCOL, r.protocol);
  if (r.fwmark) b.put_u32(FRA_FWMARK, *r.fwmark);
  if (r.fwmask) b.put_u32(FRA_FWMASK, *r.fwmask);
  if (r.destination && r.destination_length > 0) b.put_address(FRA_DST, *r.destination);
  if (r.suppress_prefix_length) b.put_u32(FRA_SUPPRESS_PREFIXLEN, *r.suppress_prefix_length);
  return b;
}

// 6 maps to AF_INET6 and every other value maps to AF_INET. A missing family has already cleared
// ok.
int family_number(std::int64_t v) { return v == 6 ? AF_INET6 : AF_INET; }

std::optional<RouteFields> route_from(const json& r) {
  Fields f{r};
  RouteFields s;
  s.family = family_number(f.integer("family"));
  s.table = static_cast<std::uint32_t>(f.integer("table"));
  s.destination = Address::parse(f.text("destination"));
  s.prefix = static_cast<int>(f.integer("prefix"));
  // Any type text other than "unreachable" gives a unicast route.
  s.type = f.text("type") == "unreachable" ? RTN_UNREACHABLE : RTN_UNICAST;
  s.protocol = static_cast<std::uint8_t>(f.integer("protocol"));
  if (f.has("ifindex")) s.ifindex = static_cast<int>(f.integer("ifindex"));
  if (f.has("metric")) s.metric = static_cast<std::uint32_t>(f.integer("metric"));
  // The destination is required and must match the record's family. ifindex and metric are
  // optional, but when present they must be integers.
  if (!f.ok || !s.destination || s.destination->family != s.family) return std::nullopt;
  return s;
}

std::optional<netlink::RuleInfo> rule_from(const json& r) {
  Fields f{r};
  netlink::RuleInfo s;
  s.family = family_number(f.integer("family"));
  s.priority = static_cast<std::uint32_t>(f.integer("priority"));
  s.table = static_cast<std::uint32_t>(f.integer("table"));
  s.protocol = static_cast<std::uint8_t>(f.integer("protocol"));
  s.action = FR_ACT_TO_TBL;
  if (f.has("fwmark")) {
    s.fwmark = static_cast<std::uint32_t>(f.integer("fwmark"));
    // A fwmark always comes with a full 32-bit mask, so the rule matches the exact mark.
    s.fwmask = 0xffffffffu;
  }
  if (f.flag("invert")) s.flags |= FIB_RULE_INVERT;
  if (f.has("destination")) {
    s.destination = Address::parse(f.text("destination"));
    // A destination needs a prefix and the record's family. The rule has no destination when the
    // member is absent.
    s.destination_length = static_cast<std::uint8_t>(f.integer("prefix"));
    if (!s.destination || s.destination->family != s.family) return std::nullopt;
  }
  // Only in journals of earlier versions, which must still be undone exactly.
  if (f.has("suppress_prefix_length")) s.suppress_prefix_length = static_cast<std::uint32_t>(f.integer("suppress_prefix_length"));
  if (!f.ok) return std::nullopt;
  return s;
}

Result<void, std::string> unreadable(const json& r) { return err("unreadable change record " + r.dump()); }

// Our device outlived the provider that made it (something else still held it open): it
// still carries the address we marked. Nobody else's interface does.
bool carries_marked_address(netlink::Socket& nl, int index, std::uint8_t protocol) {
  // A failed dump answers false, so the record is then treated as not ours.
  auto addresses = nl.dump(netlink::dump_request(RTM_GETADDR, AF_UNSPEC));
  if (!addresses) return false;
  for (const auto& m : *addresses) {
    auto a = netlink::parse_address(m.view());
    if (a && a->index == index && a->protocol == protocol) return true;
  }
  return false;
}

// Not ours to take back: nothing is done, and the record is named in the log.
Result<void, std::string> not_ours(const json& r, const std::string& why) {
  // Returns success so that replaying the journal goes on past this record.
  log().write(oslog::Type::kError, "ignoring a journal record that " + why + ": " + r.dump());
  return {};
}

}  // namespace

Result<void, std::string> prepare_change(ChangeContext& ctx, json& record) {
  const std::string op = op_of(record);
  if (op == "mtu" || op == "link_up") {
    // A record with no ifindex reads as 0, which matches no link and gives the "not found" error.
    auto link = find_link(ctx.netlink, record.value("ifindex", 0));
    if (!link) return err("interface " + record.value("ifname", std::string()) + " not found");
    if (op == "mtu") {
      // When the link reports no MTU, 1500 is recorded as the value to restore.
      record["previous"] = link->mtu.value_or(1500);
    } else {
      record["was_up"] = (link->flags & IFF_UP) != 0;
    }
  } else if (op == "resolv_conf") {
    // The backup is taken here, before make_change overwrites the file.
    return backup_resolv_conf(record.value("path", std::string()), record.value("backup", std::string()));
  }
  return {};
}

Result<void, std::string> make_change(ChangeContext& ctx, const json& record) {
  const std::string op = op_of(record);
  Fields f{record};
  if (op == "address") {
    auto address = Address::parse(f.text("address"));
    const int index = static_cast<int>(f.integer("ifindex"));
    const int prefix = static_cast<int>(f.integer("prefix"));
    const auto protocol = static_cast<std::uint8_t>(f.integer("protocol"));
    if (!f.ok || !address) return unreadable(record);
    return change_result(ctx,
                         ctx.netlink.request(address_message(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE, index, *address,
                                                             prefix, protocol)),
                         "add address " + address->to_string());
  }
  if (op == "mtu") {
    const int index = static_cast<int>(f.integer("ifindex"));
    const auto mtu = static_cast<std::uint32_t>(f.integer("mtu"));
    if (!f.ok) return unreadable(record);
    return change_result(ctx, ctx.netlink.request(link_message(index, mtu, std::nullopt)), "set MTU");
  }
  if (op == "link_up") {
    const int index = static_cast<int>(f.integer("ifindex"));
    if (!f.ok) return unreadable(record);
    return change_result(ctx, ctx.netlink.request(link_message(index, std::nullopt, true)), "set link up");
  }
  if (op == "route") {
    auto fields = route_from(record);
    if (!fields) return unreadable(record);
    return change_result(ctx, ctx.netlink.request(route_message(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_REPLACE, *fields)),
                         "add route");
  }
  if (op == "rule") {
    auto fields = rule_from(record);
    if (!fields) return unreadable(record);
    auto r = ctx.netlink.request(rule_message(RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL, *fields));
    // This path skips change_result, so no refusal is recorded.
    if (!r && r.error().value() == EEXIST) return {};  // left by an earlier run: what we want holds
    return change_result(ctx, std::move(r), "add rule");
  }
  if (op == "resolv_conf") {
    const std::string path = f.text("path");
    auto servers = record_servers(record);
    if (!f.ok || !servers) return unreadable(record);
    return write_resolv_conf(path, *servers);
  }
  if (op == "resolved") {
    const int index = static_cast<int>(f.integer("ifindex"));
    auto servers = record_servers(record);
    if (!f.ok || !servers) return unreadable(record);
    std::vector<ResolvedDomain> domains;
    // The domains list is optional, and entries without a string name are skipped silently.
    if (record.contains("domains") && record["domains"].is_array()) {
      for (const auto& d : record["domains"]) {
        if (d.is_object() && d.contains("name") && d["name"].is_string()) {
          domains.push_back(ResolvedDomain{d["name"].get<std::string>(), d.value("routing_only", false)});
        }
      }
    }
    // The three settings are made in order, and the first failure stops the rest. Enabling the
    // default route comes last.
    if (auto r = ctx.resolved.set_link_dns(index, *servers); !r) return r;
    if (auto r = ctx.resolved.set_link_domains(index, domains); !r) return r;
    return ctx.resolved.set_link_default_route(index, true);
  }
  if (op == "file") {
    auto data = base64_decode(f.text("data"));
    const std::string path = f.text("path");
    if (!f.ok || !data) return unreadable(record);
    // The decoded data replaces the file with mode 0644.
    return replace_file(path, *data, 0644);
  }
  return unreadable(record);
}

// One malformed entry refuses the whole list. An empty array gives an empty vector, not nullopt.
std::optional<std::vector<IpAddress>> record_servers(const json& record) {
  auto list = record.find("servers");
  if (list == record.end() || !list->is_array()) return std::nullopt;
  std::vector<IpAddress> out;
  for (const auto& v : *list) {
    std::optional<IpAddress> server = v.is_string() ? IpAddress::parse(v.get_ref<const std::string&>()) : std::nullopt;
    if (!server) return std::nullopt;
    out.push_back(*server);
  }
  return out;
}

UndoScope undo_scope(const ApplierSettings& settings, std::optional<TunnelInterface> interface) {
  // Builds from the current settings the marker protocol, resolver file, backup, owned files and
  // running interface that revert_change may act on.
  return UndoScope{settings.route_protocol, settings.resolv_conf, resolv_conf_backup_path(settings),
                   {pac_path(settings), proxy_env_path(settings)}, std::move(interface)};
}

Result<void, std::string> revert_change(ChangeContext& ctx, const json& record, const UndoScope& scope) {
  const std::string op = op_of(record);
  Fields f{record};
  if (op == "address" || op == "mtu" || op == "link_up" || op == "resolved") {
    const int index = static_cast<int>(f.integer("ifindex"));
    const std::string name = f.text("ifname");
    if (!f.ok) return unreadable(record);
    // The index and name must still match. If they do not, the interface has gone and the change
    // went with it, so the record counts as undone.
    if (!same_link(index, name)) return {};  // the interface is gone, and with it the change
    const bool running_on_it = scope.interface && scope.interface->index == index && scope.interface->name == name;
    // A link counts as ours when it is the interface running now or carries an address with the
    // marker protocol.
    if (!running_on_it && !carries_marked_address(ctx.netlink, index, scope.protocol)) {
      return not_ours(record, "names an interface other than ours");
    }
    if (op == "address") {
      auto address = Address::parse(f.text("address"));
      const int prefix = static_cast<int>(f.integer("prefix"));
      if (!f.ok || !address) return unreadable(record);
      return netlink_result(
          ctx.netlink.request(address_message(RTM_DELADDR, 0, index, *address, prefix, std::nullopt)),
          "remove address " + address->to_string(), true);
    }
    if (op == "mtu") {
      // A record with no previous MTU has nothing to restore.
      if (!record.contains("previous")) return {};
      const auto previous = static_cast<std::uint32_t>(f.integer("previous"));
      if (!f.ok) return unreadable(record);
      return netlink_result(ctx.netlink.request(link_message(index, previous, std::nullopt)), "restore MTU", true);
    }
    if (op == "link_up") {
      // The link is brought down only when it was down before. A record with was_up true, or with
      // no was_up, leaves the link up.
      if (!record.contains("was_up") || f.flag("was_up")) return {};
      return netlink_result(ctx.netlink.request(link_message(index, std::nullopt, false)), "set link down", true);
    }
    // This reverts every resolved setting on the link, not just the ones this record made.
    return ctx.resolved.revert_link(index);
  }
  if (op == "route" || op == "rule") {
    // The kernel matches the protocol number when it deletes, so only marked ones can go.
    if (f.integer("protocol") != scope.protocol) return f.ok ? not_ours(record, "is not marked as ours") : unreadable(record);
    if (op == "route") {
      auto fields = route_from(record);
      if (!fields) return unreadable(record);
      return netlink_result(ctx.netlink.request(route_message(RTM_DELROUTE, 0, *fields)), "remove route", true);
    }
    auto fields = rule_from(record);
    if (!fields) return unreadable(record);
    return netlink_result(ctx.netlink.request(rule_message(RTM_DELRULE, 0, *fields)), "remove rule", true);
  }
  if (op == "resolv_conf") {
    const std::string path = f.text("path");
    const std::string backup = f.text("backup");
    if (!f.ok) return unreadable(record);
    // The paths are compared as exact strings, so a different spelling of the same file counts as
    // foreign.
    if (path != scope.resolv_conf.string() || backup != scope.resolv_conf_backup.string()) {
      return not_ours(record, "names another resolver file or backup");
    }
    return restore_resolv_conf(scope.resolv_conf, scope.resolv_conf_backup);
  }
  if (op == "file") {
    const std::string path = f.text("path");
    if (!f.ok) return unreadable(record);
    bool ours = false;
    for (const auto& file : scope.files) ours |= file.string() == path;
    if (!ours) return not_ours(record, "names a file other than ours");
    // A file that is already gone counts as removed.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return err("remove " + path + ": " + last_error().message());
    return {};
  }
  return unreadable(record);
}

// For each family, removes the marked rules, then the marked routes, then the marked addresses. A
// failed dump stops at once. Failed deletions are gathered, joined with "; ", and returned after
// all the others have been tried.
Result<void, std::string> remove_by_protocol(netlink::Socket& nl, std::uint8_t protocol) {
  std::string failures;
  auto note = [&](Result<void, std::string> r) {
    if (!r) failures += (failures.empty() ? "" : "; ") + r.error();
  };
  for (int family : {AF_INET, AF_INET6}) {
    auto rules = nl.dump(netlink::dump_request(RTM_GETRULE, family));
    if (!rules) return err("list rules: " + rules.error().message());
    for (const auto& m : *rules) {
      auto rule = netlink::parse_rule(m.view());
      if (!rule || rule->protocol != protocol) continue;
      // The parsed rule goes back unchanged, so the delete carries the rule's own priority, table
      // and selectors.
      note(netlink_result(nl.request(rule_message(RTM_DELRULE, 0, *rule)), "remove rule", true));
    }
    auto routes = nl.dump(netlink::dump_request(RTM_GETROUTE, family));
    if (!routes) return err("list routes: " + routes.error().message());
    for (const auto& m : *routes) {
      auto route = netlink::parse_route(m.view());
      if (!route || route->protocol != protocol) continue;
      RouteFields s;
      s.family = route->family;
      s.table = route->table;
      s.destination = route->destination;
      s.prefix = route->destination_length;
      s.type = route->type;
      s.protocol = protocol;
      // A multipath route is named by the interface of its first nexthop only.
      s.ifindex = route->interfaces.empty() ? 0 : route->interfaces.front();
      // The priority is copied into the metric so the delete matches this route rather than
      // another one with the same destination.
      s.metric = route->priority;
      note(netlink_result(nl.request(route_message(RTM_DELROUTE, 0, s)), "remove route", true));
    }
    auto addresses = nl.dump(netlink::dump_request(RTM_GETADDR, family));
    if (!addresses) return err("list addresses: " + addresses.error().message());
    for (const auto& m : *addresses) {
      auto a = netlink::parse_address(m.view());
      if (!a || a->protocol != protocol) continue;
      note(netlink_result(nl.request(address_message(RTM_DELADDR, 0, a->index, a->address, a->prefix_length,
                                                      std::nullopt)),
                          "remove address", true));
    }
  }
  if (!failures.empty()) return err(failures);
  return {};
}

}  // namespace vorn::ne
