/*
 * Gives the node list a fixed order by copying the map's entries into a vector sorted by country
 * key; the returned pointers point into `list`, which must outlive them.
 */
#include "src/utils/node_list.h"

#include <algorithm>

namespace vorn::ui {

std::vector<std::pair<std::string, const vorn::CountryNodes*>> orderedCountries(const vorn::VpnNodesResponse& list) {
  std::vector<std::pair<std::string, const vorn::CountryNodes*>> countries;
  countries.reserve(static_cast<std::size_t>(list.nodes_by_country_size()));
  for (const auto& [key, nodes] : list.nodes_by_country()) countries.emplace_back(key, &nodes);
  // Keys in a map are unique, so comparing keys alone gives a total order.
  std::sort(countries.begin(), countries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return countries;
}

std::vector<const vorn::VpnNode*> orderedNodes(const vorn::VpnNodesResponse& list) {
  std::vector<const vorn::VpnNode*> nodes;
  for (const auto& [key, country] : orderedCountries(list)) {
    for (const auto& node : country->nodes()) nodes.push_back(&node);
  }
  return nodes;
}

}  // namespace vorn::ui
