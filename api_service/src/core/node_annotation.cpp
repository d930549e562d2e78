/*
 * Turns the latency cache into per-node result texts and a fastest-first order for each country's
 * nodes in a node list. min_max_connect_times gives the range that score maps linearly onto 10..1.
 * annotate_nodes uses that range, score and latency_text to build each tunnel node's text, then
 * re-sorts each group by cached latency.
 */
#include "core/node_annotation.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

namespace vorn::api {

bool is_result(double latency_ms) { return std::isfinite(latency_ms) && latency_ms >= 0; }

std::pair<double, double> min_max_connect_times(const PingSnapshot& cache) {
  double min = std::numeric_limits<double>::infinity();
  double max = -std::numeric_limits<double>::infinity();
  for (const auto& [address, latency] : cache) {
    if (!is_result(latency)) continue;
    min = std::min(min, latency);
    max = std::max(max, latency);
  }
  return {min, max};
}

int score(double latency_ms, double min, double max) {
  // No spread scores 10: a single result, all results equal, or the (+inf, -inf) of a cache with
  // no results.
  if (!(max > min)) return 10;
  // Example: with min 20 and max 120, a latency of 70 gives 10 - 9*50/100 = 5.5, which std::round
  // turns into 6. A latency of 120 gives exactly 1.
  const double raw = 10.0 - 9.0 * (latency_ms - min) / (max - min);
  if (!(raw >= 1.0)) return 1;  // also a latency outside [min, max]
  return static_cast<int>(std::min(10.0, std::round(raw)));
}

std::string latency_text(double latency_ms) {
  // printf rounds in the current rounding mode, to nearest with ties to even.
  const int n = std::snprintf(nullptr, 0, "%.0f", latency_ms);
  std::string out(static_cast<std::size_t>(n), '\0');
  std::snprintf(out.data(), out.size() + 1, "%.0f", latency_ms);
  return out;
}

namespace {

double sort_key(const PingSnapshot& cache, const std::string& address) {
  auto it = cache.find(address);
  // Unprobed and failed nodes share the largest key, so they sink below every measured node and
  // are then ordered by address.
  if (it == cache.end() || !is_result(it->second)) return std::numeric_limits<double>::max();
  return it->second;
}

std::string result_text(const PingSnapshot& cache, const std::string& address, double min, double max) {
  auto it = cache.find(address);
  if (it == cache.end()) return "";
  if (!is_result(it->second)) return "failed";
  return "success," + std::to_string(score(it->second, min, max)) + "," + latency_text(it->second);
}

}  // namespace

VpnNodesResponse annotate_nodes(const PingSnapshot& cache, VpnNodesResponse list) {
  const auto [min, max] = min_max_connect_times(cache);
  for (auto& [country, group] : *list.mutable_nodes_by_country()) {
    auto* nodes = group.mutable_nodes();
    for (VpnNode& node : *nodes) {
      if (node.has_hysteria()) node.set_speed_test_result(result_text(cache, node.ip(), min, max));
    }
    // Sorted through a vector of keys: protobuf's repeated fields move elements by swapping.
    struct Keyed {
      double key;
      VpnNode node;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(static_cast<std::size_t>(nodes->size()));
    for (VpnNode& node : *nodes) keyed.push_back({sort_key(cache, node.ip()), std::move(node)});
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
      if (a.key != b.key) return a.key < b.key;
      return a.node.ip() < b.node.ip();  // byte by byte: "10.0.0.10" before "10.0.0.2"
    });
    // The nodes were moved out into keyed, so the field is emptied and refilled in sorted order.
    nodes->Clear();
    for (Keyed& k : keyed) *nodes->Add() = std::move(k.node);
  }
  return list;
}

}  // namespace vorn::api
