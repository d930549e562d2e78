// OUTBOUND_INTERFACE as the environment gives it: every piece becomes one entry, an address
// (port 0, IPv6 with a scope id where one was given) or an interface name.
#include <cstddef>
#include <cstdint>
#include <cctype>
#include <string>
#include <variant>
#include <vector>

#include "brimlet/config/option.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<brimlet::option::OutboundBind> binds = brimlet::option::parse_binds(text);
  std::size_t pieces = 1;
  for (char c : text) pieces += c == ',';
  if (binds.size() != pieces) __builtin_trap();
  // Pieces are trimmed: no interface name starts or ends with white space.
  for (const auto& b : binds) {
    if (const auto* i = std::get_if<brimlet::option::OutboundBind::Interface>(&b.value)) {
      const std::string& n = i->name;
      if (!n.empty() && (std::isspace(static_cast<unsigned char>(n.front())) ||
                         std::isspace(static_cast<unsigned char>(n.back())))) {
        __builtin_trap();
      }
    }
  }
  return 0;
}
