// Diagnostic forms of the optional values the UDP layer prints.
#pragma once

#include <optional>
#include <string>

#include "ferrule/proto/ecn.h"
#include "ferrule/proto/socket_addr.h"

namespace ferrule::udp {

// Every enumerator has a case; the trailing return covers values outside them.
inline std::string ecn_debug(std::optional<proto::EcnCodepoint> ecn) {
  if (!ecn) return "None";
  switch (*ecn) {
    case proto::EcnCodepoint::kEct0: return "Some(Ect0)";
    case proto::EcnCodepoint::kEct1: return "Some(Ect1)";
    case proto::EcnCodepoint::kCe: return "Some(Ce)";
  }
  return "None";
}

// Numbers print through std::to_string; any other T must have a to_string() member.
template <class T>
std::string optional_debug(const std::optional<T>& v) {
  if (!v) return "None";
  if constexpr (std::is_arithmetic_v<T>) {
    return "Some(" + std::to_string(*v) + ")";
  } else {
    return "Some(" + v->to_string() + ")";
  }
}

}  // namespace ferrule::udp
