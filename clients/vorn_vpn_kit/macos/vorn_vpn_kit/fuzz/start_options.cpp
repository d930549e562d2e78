// Any configuration text the UI may send: parsing and building never read past the input,
// and every option that comes out has the kind its key demands.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vorn/vpn_kit/start_options.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn::vpn_kit;
  auto config = parse_vpn_config(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!config) return 0;
  const auto built = build_start_options(*config);
  for (const auto& [key, value] : built.options) {
    const bool integer_key = key == "server_port" || key == "http_proxy_port" ||
                             key == "socks_proxy_port" || key == "cc_rx" || key == "cc_tx";
    if (integer_key != std::holds_alternative<std::int64_t>(value)) std::abort();
    if (const auto* v = std::get_if<std::int64_t>(&value); v && *v < 0) std::abort();
  }
  return 0;
}
