// Annotation and sorting of a node list that the server sent, against any cache values.
// Input: a count byte n, then n entries of (address index byte, 8-byte double), then the
// encoded VpnNodesResponse. An index names the address of the list's nodes in walk order,
// or a made-up one.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/node_annotation.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t entries = data[0];
  size_t pos = 1;
  struct Entry {
    uint8_t index;
    double latency;
  };
  std::vector<Entry> raw;
  for (size_t i = 0; i < entries && pos + 9 <= size; ++i, pos += 9) {
    Entry e{data[pos], 0};
    std::memcpy(&e.latency, data + pos + 1, sizeof e.latency);
    raw.push_back(e);
  }
  vorn::VpnNodesResponse list;
  if (!list.ParseFromArray(data + pos, static_cast<int>(size - pos))) return 0;

  std::vector<std::string> addresses;
  for (const auto& [country, group] : list.nodes_by_country()) {
    for (const auto& node : group.nodes()) addresses.push_back(node.ip());
  }
  vorn::api::PingSnapshot cache;
  for (const Entry& e : raw) {
    const std::string address = e.index < addresses.size() ? addresses[e.index] : "x" + std::to_string(e.index);
    cache[address] = e.latency;
  }

  const vorn::VpnNodesResponse out = vorn::api::annotate_nodes(cache, list);
  check(out.nodes_by_country().size() == list.nodes_by_country().size());
  for (const auto& [country, group] : out.nodes_by_country()) {
    check(group.nodes_size() == list.nodes_by_country().at(country).nodes_size());
    double previous = -1;
    for (const auto& node : group.nodes()) {
      auto it = cache.find(node.ip());
      const double key = it != cache.end() && vorn::api::is_result(it->second) ? it->second : std::numeric_limits<double>::max();
      check(key >= previous);
      previous = key;
      if (!node.has_hysteria()) continue;
      const std::string& text = node.speed_test_result();
      check(text.empty() || text == "failed" || text.rfind("success,", 0) == 0);
      if (text.rfind("success,", 0) == 0) {
        const int score = std::stoi(text.substr(8));
        check(score >= 1 && score <= 10);
      }
    }
  }
  return 0;
}
