/*
 * Chooses the members of a cluster-mode pool from the node list. select_cluster_peers starts from
 * the primary's datacenter or country, adds same-city nodes whose probe latency is close to the
 * members' average, then shuffles and cuts the list to kMaxClusterMembers. If cluster mode is off,
 * or the primary is not in the list, single_member returns the primary alone.
 */
#include "cluster.h"

#include <chrono>
#include <cmath>
#include <set>

#include "time_text.h"
#include "vorn/format.h"

namespace brimlet::hysteria {

namespace {

// Matching is by tunnel address, so a record with no tunnel settings never matches. When two
// records share an address, the first one wins.
const vorn::VpnNode* find_primary(const std::vector<vorn::VpnNode>& nodes, const SocketAddr& primary) {
  for (const vorn::VpnNode& node : nodes) {
    if (tunnel_address(node) == primary) return &node;
  }
  return nullptr;
}

}  // namespace

std::vector<ClusterPeer> single_member(const std::vector<vorn::VpnNode>& nodes, const SocketAddr& primary,
                                       const std::string& primary_auth) {
  // The listed record is preferred because it carries the node's name, datacenter and own auth.
  // Otherwise a record is built that holds only the ip, the port and primary_auth, with an empty
  // name.
  if (const vorn::VpnNode* node = find_primary(nodes, primary)) return {ClusterPeer{*node, primary}};
  ClusterPeer made;
  made.node.set_ip(primary.ip.to_string());
  made.node.mutable_hysteria()->set_port(primary.port);
  made.node.mutable_hysteria()->set_auth(primary_auth);
  made.addr = primary;
  return {std::move(made)};
}

void shuffle_peers(std::vector<ClusterPeer>& peers, std::uint64_t seed) {
  std::uint64_t state = seed;
  // Counts n down to 2 and on each step swaps a draw from [0, n) into slot n-1. With zero or one
  // peer nothing moves, and a given seed always gives the same order.
  for (std::size_t n = peers.size(); n >= 2; --n) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    const std::uint64_t r = (state >> 33) & 0x7FFFFFFF;
    std::swap(peers[r % n], peers[n - 1]);
  }
}

std::string peer_names(const std::vector<ClusterPeer>& peers) {
  std::string out = "[";
  for (std::size_t i = 0; i < peers.size(); ++i) {
    if (i) out += ", ";
    out += vorn::format("{:?}", peers[i].node.name());
  }
  return out + "]";
}

std::uint64_t clock_seed() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

ClusterChoice select_cluster_peers(const std::vector<vorn::VpnNode>& nodes, const SocketAddr& primary,
                                   const std::string& primary_auth, bool cluster_enabled,
                                   const std::function<std::optional<double>(const std::string&)>& probe_ms,
                                   std::uint64_t seed) {
  ClusterChoice choice;
  // When cluster mode is off, the primary is not looked up at all, so the result falls to
  // single_member just as for a primary missing from the list.
  const vorn::VpnNode* main = cluster_enabled ? find_primary(nodes, primary) : nullptr;
  if (!main) {
    choice.members = single_member(nodes, primary, primary_auth);
    return choice;
  }
  // The primary passes its own grouping test, so it is a member whenever is_candidate accepts it.
  const bool by_datacenter = !main->datacenter().empty();
  for (const vorn::VpnNode& node : nodes) {
    if (!is_candidate(node)) continue;
    const bool same = by_datacenter ? node.datacenter() == main->datacenter()
                                    : node.country_code() == main->country_code();
    if (same) choice.members.push_back(ClusterPeer{node, *tunnel_address(node)});
  }
  if (choice.members.empty()) {
    choice.members = single_member(nodes, primary, primary_auth);
    return choice;
  }

  // Example: members probed at 40 and 60 ms average 50. A same-city node at 75 ms from another
  // datacenter joins; one at 85 ms does not, because |85 - 50| > 30.
  if (!main->city().empty() && choice.members.size() < kMaxClusterMembers) {
    double sum = 0;
    std::size_t measured = 0;
    std::set<std::string> datacenters;
    for (const ClusterPeer& m : choice.members) {
      datacenters.insert(m.node.datacenter());
      // Members with no probe, or with a negative (failed) result, count toward neither the sum
      // nor `measured`.
      if (std::optional<double> p = probe_ms(m.node.code()); p && *p >= 0) {
        sum += *p;
        ++measured;
      }
    }
    if (measured > 0) {
      const double average = sum / static_cast<double>(measured);
      std::string added;
      for (const vorn::VpnNode& node : nodes) {
        if (!is_candidate(node) || node.city() != main->city() || datacenters.count(node.datacenter())) continue;
        std::optional<double> p = probe_ms(node.code());
        if (!p || *p < 0 || std::fabs(*p - average) > kCityLatencyTolerance) continue;
        choice.members.push_back(ClusterPeer{node, *tunnel_address(node)});
        if (!added.empty()) added += ", ";
        added += vorn::format("{:?}", node.name());
      }
      if (!added.empty()) {
        choice.widening_line = vorn::format("[Hysteria] 同城扩展: {} 节点延迟符合 (基准 {}ms, 阈值 {}ms): [{}]",
                                            main->city(), ms_text(average), ms_text(kCityLatencyTolerance), added);
      }
    }
  }

  // Both the base group and the widening can exceed five members. The shuffle then decides which
  // five remain, and the primary can be among those cut.
  if (choice.members.size() > kMaxClusterMembers) {
    shuffle_peers(choice.members, seed);
    choice.members.resize(kMaxClusterMembers);
  }
  return choice;
}

}  // namespace brimlet::hysteria
