// A node list that looks like the service's: several countries, names in three scripts,
// latencies of every kind. Tests and screenshots share it.
#pragma once

#include <string>

#include "vorn/proto/VornAPI.pb.h"

namespace vorn::ui::testing {

vorn::VpnNode sampleNode(const std::string& code, const std::string& country, const std::string& name,
                         const std::string& hans, const std::string& hant, const std::string& speed);

// 9 nodes in 6 countries; "JP-TYO-1" is success,9,38, the others spread over every score
// colour, a failed one and an unmeasured one.
vorn::VpnNodesResponse sampleNodes();
// The same without any latency.
vorn::VpnNodesResponse sampleNodesUnmeasured();
// The node of the list with this code.
vorn::VpnNode sampleNodeByCode(const std::string& code);

}  // namespace vorn::ui::testing
