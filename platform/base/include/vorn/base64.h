// Standard base64 (RFC 4648, with padding), for bytes that travel inside JSON texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorn {

std::string base64_encode(std::string_view bytes);
// None for anything but canonical padded base64 (no white space, no stray bits).
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace vorn
