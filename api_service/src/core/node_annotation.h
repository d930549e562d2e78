// What the UI sees of the latency probes: every node with a tunnel endpoint gets its result
// text ("success,<score>,<ms>", "failed", or "" when never probed) and each country's nodes
// are sorted fastest first. A pure function of the cache and the list.
#pragma once

#include <map>
#include <string>
#include <utility>

#include <vorn/proto/VornAPI.pb.h>

namespace vorn::api {

// Node address -> last latency in milliseconds; negative: the last probe failed.
using PingSnapshot = std::map<std::string, double>;

// A measured latency (finite and not negative); anything else reads as a failed probe.
bool is_result(double latency_ms);

// The smallest and largest measured latency; (+inf, -inf) when there is none.
std::pair<double, double> min_max_connect_times(const PingSnapshot& cache);

// 10 for the fastest, 1 for the slowest, linear between, halves rounded away from zero; 10
// when all results are equal.
int score(double latency_ms, double min, double max);

// Whole milliseconds, a half rounded to the even neighbour.
std::string latency_text(double latency_ms);

// The annotated and sorted copy of `list` that goes to the UI.
VpnNodesResponse annotate_nodes(const PingSnapshot& cache, VpnNodesResponse list);

}  // namespace vorn::api
