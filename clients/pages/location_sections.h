// The sections of the locations list, built from the node list, the favourites and the
// grouping flag, and the filtered view of them for a search text.
//
// The node list's country map has no order of its own (protobuf maps iterate differently
// between instances and runs), and nodes with equal keys may reorder in an unstable sort; so
// nodes that were never measured jumped around on every push. Countries are walked by key and
// every sort is stable: nodes by (speed key, country key, position in the list), sub-sections
// by (average speed key, title).
#pragma once

#include <QString>
#include <functional>
#include <vector>

#include "src/utils/vpn_section.h"
#include "vorn/proto/VornAPI.pb.h"

namespace vorn::ui {

class Tr;

// The localized name of a country code ("us" → "United States"); the upper-cased code when
// there is no translation.
QString countryName(const Tr& tr, const QString& code);

std::vector<VpnSection> buildSections(const vorn::VpnNodesResponse& list, const QStringList& favorites,
                                      bool groupByRegions, const Tr& tr);

// Nodes whose name, country code or localized country name holds the query, case
// insensitive; sections and sub-sections left empty are dropped; titles stay as built.
std::vector<VpnSection> filterSections(const std::vector<VpnSection>& sections, const QString& query, const Tr& tr);

}  // namespace vorn::ui
