// The node list's countries in one fixed order. The server's map arrives as a protobuf map,
// whose iteration order differs between instances and runs, so everything that walks "the
// list's order" walks the countries by key instead.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "vorn/proto/VornAPI.pb.h"

namespace vorn::ui {

// The countries, sorted by their key.
std::vector<std::pair<std::string, const vorn::CountryNodes*>> orderedCountries(const vorn::VpnNodesResponse& list);
// Every node, country after country in that order, each country's nodes as they came.
std::vector<const vorn::VpnNode*> orderedNodes(const vorn::VpnNodesResponse& list);

}  // namespace vorn::ui
