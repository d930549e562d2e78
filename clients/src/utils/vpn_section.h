// The records in which the locations screen arranges its lists: sections of nodes, or of
// sub-sections of nodes (one per country). Built whole and never changed.
#pragma once

#include <QString>
#include <optional>
#include <vector>

#include "vorn/proto/VornAPI.pb.h"

namespace vorn::ui {

enum class SectionType { country, favorite };

struct VpnSubSection {
  QString title;
  std::vector<vorn::VpnNode> nodes;
};

struct VpnSection {
  SectionType type = SectionType::country;
  QString title;
  QString subtitle;
  std::optional<std::vector<vorn::VpnNode>> nodes;
  std::optional<std::vector<VpnSubSection>> subSections;
};

}  // namespace vorn::ui
