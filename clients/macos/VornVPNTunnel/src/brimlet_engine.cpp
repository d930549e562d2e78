#include "brimlet/runtime.h"
#include "brimlet/start_failure.h"
#include "vorn/tunnel_provider/engine.h"

namespace vorn::tunnel_provider {

void BrimletEngine::set_connected_callback(brimlet_connected_fn callback) { brimlet_set_connected_callback(callback); }

void BrimletEngine::set_fastest_mode(bool enabled) { brimlet_set_fastest_mode(enabled); }

void BrimletEngine::set_cluster_enabled(bool enabled) { brimlet_set_cluster_enabled(enabled); }

void BrimletEngine::notify_network_change() { brimlet_notify_network_change(); }

vorn::Result<void, std::string> BrimletEngine::start(const EngineLaunch& l) {
  const EngineArguments& a = l.arguments;
  // The options' reading lets no NUL through; should one come all the same, the engine must
  // not start on what stands before it.
  if (a.holds_nul() || l.asset_directory.find('\0') != std::string::npos) {
    return vorn::err(std::string("the engine's arguments hold a NUL byte"));
  }
  brimlet_set_write_flush_callback(l.flush_fn);
  brimlet_set_read_ready_callback(l.ready_fn);
  // Every text goes as a NUL-terminated copy that lives for the whole call; an empty text is
  // a lone NUL, never a null pointer.
  const std::int32_t rc =
      brimlet_start(l.rt_id, l.read_fn, l.read_ctx, l.write_fn, l.write_ctx, l.mtu, a.server_ip.c_str(), a.server_port,
                    a.auth.c_str(), a.cc_rx, a.cc_tx, a.device_id.c_str(), a.vorn_api_domain_port.c_str(),
                    a.remote_dns_servers.c_str(), a.mode.c_str(), a.log_level.c_str(), a.http_proxy_port,
                    a.socks_proxy_port, l.asset_directory.c_str(), a.direct_ip_cidrs.c_str(), a.fastest_mode);
  if (rc == 0) return {};
  std::string why = brimlet::last_start_failure();
  return vorn::err(why.empty() ? "the engine failed to start" : std::move(why));
}

bool BrimletEngine::shutdown(std::uint16_t rt_id) { return brimlet::runtime::shutdown(rt_id); }

}  // namespace vorn::tunnel_provider
