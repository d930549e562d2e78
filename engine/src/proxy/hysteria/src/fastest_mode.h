// Fastest mode: every online node is measured with a bare QUIC handshake, and the primary
// node moves to the fastest one (or, in cluster mode, to the fastest group of nodes) when it
// is clearly better: under 0.75 times the current one. The background task probes, decides,
// stores FASTEST_MODE_TARGET and asks the connection loop for a reconnect with the backoff
// reset; it probes again every 120 s and at once after a network change.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include <vorn/proto/VornAPI.pb.h>

#include "brimlet/proxy/hysteria/tunnel_client_settings.h"
#include "cluster_peer.h"
#include "ferrule/proto/config.h"

namespace brimlet::hysteria::fastest_mode {

inline constexpr double kSwitchFactor = 0.75;

struct ProbeResult {
  vorn::VpnNode node;
  double latency_ms = -1.0;  // negative: the probe failed
  bool ok() const { return latency_ms >= 0; }
};

struct DatacenterScore {
  std::string name;
  ProbeResult representative;  // the group's fastest member (the first on ties)
  double avg_ms = 0;
  std::size_t members = 0;
};

// The group a node is ranked in: its city, else its datacenter, else its country code.
std::string group_key(const vorn::VpnNode& node);

// Successful results first by latency, the failed ones after (stable).
void sort_results(std::vector<ProbeResult>& results);

// What one pass decides: the node to switch to, if any, and its lines for the log (Info).
struct Decision {
  std::optional<ProbeResult> switch_to;
  std::vector<std::string> lines;
};
// `results` sorted; `current` the target of now (if any).
Decision decide(const std::vector<ProbeResult>& results, const ClusterPeer* current, bool cluster);

// One node: the handshake time in milliseconds, or -1 (no tunnel settings or address, a failed
// or timed-out handshake). The probe's connection is closed ("ping").
asio::awaitable<ProbeResult> probe_single_node(vorn::VpnNode node, ferrule::proto::ClientConfig config,
                                               const TunnelClientSettings& settings);
// Every node at the same time; results in node order.
asio::awaitable<std::vector<ProbeResult>> probe_all_nodes(std::vector<vorn::VpnNode> nodes,
                                                          ferrule::proto::ClientConfig config,
                                                          const TunnelClientSettings& settings);

// Returns once the node list holds an online node with tunnel settings.
asio::awaitable<void> wait_for_online_nodes();

// Returns once fastest mode is on.
asio::awaitable<void> wait_for_fastest_mode_enabled();

// The background task; never returns.
asio::awaitable<void> start_fastest_mode_task(const TunnelClientSettings& settings);

}  // namespace brimlet::hysteria::fastest_mode
