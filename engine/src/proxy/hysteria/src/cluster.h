// Cluster mode's choice of pool members: the primary node with the other online nodes of its
// datacenter (or of its country when it names no datacenter), widened by nodes of the same
// city whose measured latency is within 30 ms of the datacenter's average, and cut at random
// to five.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <vorn/proto/VornAPI.pb.h>

#include "cluster_peer.h"

namespace brimlet::hysteria {

inline constexpr std::size_t kMaxClusterMembers = 5;
inline constexpr double kCityLatencyTolerance = 30.0;

struct ClusterChoice {
  std::vector<ClusterPeer> members;  // never empty
  // Set when same-city nodes were added: the line that says so (Info).
  std::optional<std::string> widening_line;
};

// `probe_ms` gives a node code's last probe latency; `seed` drives the shuffle when more than
// five qualify.
ClusterChoice select_cluster_peers(const std::vector<vorn::VpnNode>& nodes, const SocketAddr& primary,
                                   const std::string& primary_auth, bool cluster_enabled,
                                   const std::function<std::optional<double>(const std::string&)>& probe_ms,
                                   std::uint64_t seed);

// The primary alone: its record in the node list, or one made from the address and the auth.
std::vector<ClusterPeer> single_member(const std::vector<vorn::VpnNode>& nodes, const SocketAddr& primary,
                                       const std::string& primary_auth);

// Knuth's MMIX linear congruential generator, from the last element down (Fisher-Yates).
void shuffle_peers(std::vector<ClusterPeer>& peers, std::uint64_t seed);

// The members' names as a list: ["a", "b"].
std::string peer_names(const std::vector<ClusterPeer>& peers);

// The wall clock in nanoseconds since the epoch (0 before it): the shuffle's seed in the field.
std::uint64_t clock_seed();

}  // namespace brimlet::hysteria
