// The text messages the host application sends to the running provider: "setFastestMode:"
// or "setClusterEnabled:" and then "true" or "false". Only the end of the text counts: a
// message that ends in "true" switches on, any other switches off.
#pragma once

#include <optional>
#include <string_view>

namespace vorn::tunnel_provider {

struct HostMessage {
  enum class Kind { kSetFastestMode, kSetClusterEnabled };
  Kind kind = Kind::kSetFastestMode;
  bool enabled = false;
  friend bool operator==(const HostMessage&, const HostMessage&) = default;
};

// None for bytes that are not UTF-8, for texts that hold a control byte (a NUL, a line break,
// ...) and for texts of neither kind.
std::optional<HostMessage> parse_host_message(std::string_view bytes);

}  // namespace vorn::tunnel_provider
