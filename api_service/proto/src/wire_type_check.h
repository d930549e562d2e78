// The service refuses a known field whose wire type does not fit it, where protobuf's
// parser would quietly keep it as an unknown field (or, inside a map entry, lose it).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include <google/protobuf/descriptor.h>

namespace vorn::wire {

struct WireTypeCheck {
  bool ok = true;
  bool saw_unknown = false;  // some field number the schema does not know, at any depth
  std::string problem;       // when !ok
};

// `bytes` must already have parsed as `type`: the walk follows the same structure and
// so never nests deeper than the parser allowed.
WireTypeCheck check_wire_types(std::span<const std::uint8_t> bytes,
                               const google::protobuf::Descriptor& type);

}  // namespace vorn::wire
