/*
 * Builds the path that the monitor reports. PathSnapshot::add folds rtnetlink messages into three
 * maps and lists: links, addresses by interface, and main-table default routes. Each message is
 * handled by erasing the matching item first and then re-adding it unless the message deletes it.
 * evaluate_path keeps the usable interfaces, then checks whether a unicast default route leaves
 * over one of them. affects_path decides which events call for a new look.
 */
#include "vorn/path_monitor/path.h"

#include <linux/rtnetlink.h>
#include <net/if.h>

#include <algorithm>

namespace vorn::nw {

namespace netlink = ne::netlink;

std::string Path::to_string() const {
  std::string out = status == PathStatus::kSatisfied ? "satisfied" : "unsatisfied";
  out += " [";
  for (std::size_t i = 0; i < interfaces.size(); ++i) {
    if (i > 0) out += ", ";
    out += interfaces[i].name;
    for (const auto& a : interfaces[i].addresses) out += " " + a;
  }
  return out + "]";
}

void PathSnapshot::add(const netlink::Message& m) {
  if (auto link = netlink::parse_link(m)) {
    if (link->deleted) {
      links.erase(link->index);
      // Deleting a link also drops its addresses, so a re-created index starts empty.
      addresses.erase(link->index);
    } else {
      links[link->index] = std::move(*link);
    }
  } else if (auto address = netlink::parse_address(m)) {
    auto& list = addresses[address->index];
    // An address is identified by its value and prefix length. A repeated NEW replaces the old
    // entry instead of duplicating it.
    std::erase_if(list, [&](const netlink::AddressInfo& a) {
      return a.address == address->address && a.prefix_length == address->prefix_length;
    });
    if (!address->deleted) list.push_back(std::move(*address));
  } else if (auto route = netlink::parse_route(m)) {
    // Every route outside main is ignored, and so is every route with a prefix, like a /24 subnet
    // route.
    if (route->table != RT_TABLE_MAIN || route->destination_length != 0) return;
    // Table and destination length are already fixed at main and 0, so these five fields identify
    // a default route.
    auto same = [&](const netlink::RouteInfo& r) {
      return r.family == route->family && r.type == route->type && r.priority == route->priority &&
             r.interfaces == route->interfaces && r.gateway == route->gateway;
    };
    std::erase_if(default_routes, same);
    if (!route->deleted) default_routes.push_back(std::move(*route));
  }
}

bool affects_path(const netlink::Message& m) {
  switch (m.type) {
    case RTM_NEWLINK:
    case RTM_DELLINK:
    case RTM_NEWADDR:
    case RTM_DELADDR:
      return true;
    case RTM_NEWROUTE:
    case RTM_DELROUTE: {
      auto route = netlink::parse_route(m);
      // A route message that fails to parse counts as no change.
      return route && route->table == RT_TABLE_MAIN;
    }
    default:
      return false;
  }
}

Path evaluate_path(const PathSnapshot& snapshot, const std::vector<std::string>& ignored) {
  Path path;
  for (const auto& [index, link] : snapshot.links) {
    // IFF_RUNNING is required on top of IFF_UP, so an interface that is up without a carrier is
    // left out.
    if ((link.flags & IFF_UP) == 0 || (link.flags & IFF_RUNNING) == 0 || (link.flags & IFF_LOOPBACK) != 0) continue;
    if (std::find(ignored.begin(), ignored.end(), link.name) != ignored.end()) continue;
    PathInterface i{index, link.name, {}};
    if (auto it = snapshot.addresses.find(index); it != snapshot.addresses.end()) {
      for (const auto& a : it->second) i.addresses.push_back(a.address.to_string() + "/" + std::to_string(a.prefix_length));
    }
    // Sorting makes the Path independent of message order. This lets operator== in the monitor
    // detect a real change.
    std::sort(i.addresses.begin(), i.addresses.end());
    path.interfaces.push_back(std::move(i));
  }
  for (const auto& route : snapshot.default_routes) {
    if (route.type != RTN_UNICAST) continue;
    // A route with no out interfaces, such as an unreachable default without RTA_OIF, never
    // satisfies the path.
    for (int out : route.interfaces) {
      const bool usable = std::any_of(path.interfaces.begin(), path.interfaces.end(),
                                      [&](const PathInterface& i) { return i.index == out; });
      if (usable) path.status = PathStatus::kSatisfied;
    }
  }
  return path;
}

}  // namespace vorn::nw
