// Start options as the host hands them over (a JSON object), read the way the provider reads
// them: the engine's arguments, the tunnel's network settings from the direct ranges and DNS
// servers, and the same bytes as a host message and as one direct range.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "vorn/oslog/oslog.h"
#include "vorn/tunnel_provider/host_message.h"
#include "vorn/tunnel_provider/start_options.h"
#include "vorn/tunnel_provider/tunnel_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn::tunnel_provider;
  static const bool quiet = [] {
    vorn::oslog::configure({.syslog = false, .mirror_stderr = false});
    return true;
  }();
  (void)quiet;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)parse_host_message(bytes);
  (void)route_from_cidr(bytes);
  const nlohmann::json object = nlohmann::json::parse(bytes, nullptr, false);
  if (!object.is_object()) return 0;
  const vorn::ne::TunnelOptions options = vorn::ne::options_from_json(object);
  const EngineArguments arguments = read_engine_arguments(options, std::nullopt);
  // The engine takes them as C strings: none may end early.
  if (arguments.holds_nul()) std::abort();
  (void)engine_arguments_line(arguments);
  (void)create_tunnel_settings(option_text_list(options, "remote_dns_servers_array"),
                               option_list_text(options, "direct_ip_cidrs"), arguments.http_proxy_port,
                               arguments.socks_proxy_port);
  return 0;
}
