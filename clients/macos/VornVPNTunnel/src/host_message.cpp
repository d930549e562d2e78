#include "vorn/tunnel_provider/host_message.h"

#include "vorn/ascii_text.h"
#include "vorn/utf8.h"

namespace vorn::tunnel_provider {

std::optional<HostMessage> parse_host_message(std::string_view bytes) {
  // The whole message counts: one with a NUL would read as another message to a reader that
  // stops there ("setFastestMode:" alone is off, with "\0true" after it on).
  if (!vorn::is_valid_utf8(bytes) || vorn::has_ascii_control(bytes)) return std::nullopt;
  const bool enabled = bytes.ends_with("true");
  if (bytes.starts_with("setFastestMode:")) return HostMessage{HostMessage::Kind::kSetFastestMode, enabled};
  if (bytes.starts_with("setClusterEnabled:")) return HostMessage{HostMessage::Kind::kSetClusterEnabled, enabled};
  return std::nullopt;
}

}  // namespace vorn::tunnel_provider
