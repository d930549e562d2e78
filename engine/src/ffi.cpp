/*
 * Exposes the engine to C callers. brimlet_start converts the caller's C strings, callbacks and
 * numbers into a config and starts the runtime for `rt_id`, returning 0 on success and 1 on
 * failure. The failure text is kept per thread for brimlet::last_start_failure, so it must be read
 * on the thread that called brimlet_start, after that call returns. The other entry points change
 * the hysteria global atomics for fastest mode and cluster use, then wake waiting tasks or trigger
 * reconnects with the backoff reset.
 */
#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include "brimlet/brimlet.h"
#include "brimlet/config/asset_location.h"
#include "brimlet/config/config.h"
#include "brimlet/engine.h"
#include "brimlet/proxy/hysteria/client_state.h"
#include "brimlet/runtime.h"
#include "brimlet/start_failure.h"
#include "vorn/oslog/log.h"
#include "vorn/utf8.h"

namespace {

constexpr const char* kTarget = "brimlet::ffi";

// Thread-local, so each thread sees only its own last start failure; brimlet_start clears it
// first, so a success leaves it empty.
thread_local std::string t_last_start_failure;

// A caller's text; nothing for NULL and for bytes that are not UTF-8.
std::optional<std::string> text_arg(const char* p) {
  // Any non-null pointer must be NUL-terminated, since its length comes from strlen. A NULL
  // `server_ip`, for example, gives nullopt here and an empty server_ip at the call site.
  if (!p) return std::nullopt;
  std::string s(p, std::strlen(p));
  if (!vorn::is_valid_utf8(s)) return std::nullopt;
  return s;
}

}  // namespace

extern "C" int32_t brimlet_start(uint16_t rt_id, brimlet_read_fn read_fn, void* read_ctx,
                                 brimlet_write_fn write_fn, void* write_ctx, int32_t mtu,
                                 const char* server_ip, uint16_t server_port, const char* auth,
                                 int64_t cc_rx, int64_t cc_tx, const char* device_id,
                                 const char* api_endpoint, const char* dns_servers,
                                 const char* mode, const char* log_level, uint16_t http_proxy_port,
                                 uint16_t socks_proxy_port, const char* asset_dir,
                                 const char* direct_ip_cidrs, bool fastest_mode) {
  t_last_start_failure.clear();
  // Nothing may unwind into the caller's C frames.
  try {
    brimlet::BrimletConfig args;
    args.read_fn = read_fn;
    args.read_ctx = read_ctx;
    args.write_fn = write_fn;
    args.write_ctx = write_ctx;
    args.mtu = mtu;
    args.server_ip = text_arg(server_ip).value_or("");
    args.server_port = server_port;
    args.auth = text_arg(auth).value_or("");
    args.cc_rx = cc_rx;
    args.cc_tx = cc_tx;
    args.device_id = text_arg(device_id).value_or("");
    args.api_endpoint = text_arg(api_endpoint).value_or("");
    args.dns_servers = text_arg(dns_servers).value_or("");
    // A missing or non-UTF-8 mode falls back to "smart" and a missing log level to "info"; the
    // other text fields fall back to empty strings.
    args.mode = text_arg(mode).value_or("smart");
    args.log_level = text_arg(log_level).value_or("info");
    args.http_proxy_port = http_proxy_port;
    args.socks_proxy_port = socks_proxy_port;
    args.asset_dir = text_arg(asset_dir).value_or("");
    args.direct_ip_cidrs = text_arg(direct_ip_cidrs).value_or("");

    // The asset location and the fastest-mode flag are set before the runtime is started with this
    // config.
    brimlet::set_asset_location(args.asset_dir);
    brimlet::hysteria::global_atomics::set_fastest_mode(fastest_mode);
    VLOG_INFO(kTarget, "fastest mode: {}", fastest_mode ? "enabled" : "disabled");
    VLOG_INFO(kTarget,
              "brimlet_start: rt_id={}, server={}:{}, mode={}, log={}, http_port={}, socks_port={}",
              rt_id, args.server_ip, args.server_port, args.mode, args.log_level,
              args.http_proxy_port, args.socks_proxy_port);

    brimlet::StartOptions options;
    options.runtime = brimlet::RuntimeOption::kCurrentThread;
    options.config = args.to_config();
    vorn::Result<void, std::string> result = brimlet::runtime::start(rt_id, std::move(options));
    if (!result) {
      VLOG_INFO(kTarget, "brimlet::start failed: {}", result.error());
      // The error text is stored for last_start_failure, and the caller gets only the code 1.
      t_last_start_failure = result.error();
      return 1;
    }
    VLOG_INFO(kTarget, "brimlet::start returned ok");
    return 0;
  } catch (const std::exception& e) {
    // A thrown std::exception is handled like a returned error: it is logged, its text is stored,
    // and the call returns 1.
    VLOG_INFO(kTarget, "brimlet::start failed: {}", e.what());
    t_last_start_failure = e.what();
    return 1;
  }
}

// Returns a copy of the calling thread's text, which is empty when that thread's last start
// succeeded or it never called brimlet_start.
std::string brimlet::last_start_failure() { return t_last_start_failure; }

extern "C" void brimlet_set_connected_callback(brimlet_connected_fn callback) {
  brimlet::engine::set_connected_callback(callback);
}

extern "C" void brimlet_set_fastest_mode(bool enabled) {
  using namespace brimlet::hysteria;
  VLOG_INFO(kTarget, "[FFI] brimlet_set_fastest_mode: {}", enabled);
  global_atomics::set_fastest_mode(enabled);
  // Enabling wakes the tasks waiting on the enable notification; disabling clears the chosen
  // fastest target.
  if (enabled) {
    global_atomics::get_fastest_mode_enable_notify().notify_waiters();
  } else {
    global_atomics::set_fastest_mode_target(nullptr);
  }
}

extern "C" void brimlet_set_cluster_enabled(bool enabled) {
  using namespace brimlet::hysteria;
  VLOG_INFO(kTarget, "[FFI] brimlet_set_cluster_enabled: {}", enabled);
  global_atomics::set_cluster_enabled(enabled);
  // A cluster change forces a reconnect with the backoff reset, so it takes effect without waiting
  // out a retry delay.
  trigger_reconnect_reset_backoff();
}

extern "C" void brimlet_notify_network_change(void) {
  using namespace brimlet::hysteria;
  VLOG_INFO(kTarget, "[FFI] brimlet_notify_network_change: 网络切换 → 重连 + 重测速");
  // Both clients reconnect with their backoff reset, and the waiters on the network-change
  // notification are woken.
  trigger_reconnect_reset_backoff();
  simple_vorn_quic_client::api_trigger_reconnect_reset_backoff();
  global_atomics::get_network_change_notify().notify_waiters();
}
