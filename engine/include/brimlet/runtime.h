// The engine's runtime start: turns a Config into a running engine on the calling thread
// (DNS client, outbounds with the tunnel client, router, dispatcher, UDP session table, TUN
// inbound and the local proxies), waits until the TUN side and the first tunnel connection
// are ready, calls the ready callback once, and then holds the thread until the engine is
// told to stop.
//
//   std::thread engine([&] { auto r = runtime::start(123, StartOptions{.config = config}); });
//   ...
//   runtime::shutdown(123);        // the start then winds down and returns success
//   engine.join();
//
// Readiness: with a TUN inbound the start first waits for its ready signal (it ends too when
// the inbound ends without sending it); then, when a tunnel client was built, for the first
// tunnel connection (FIRST_CONNECTED_TX below: fired, or dropped unfired). Without a tunnel
// client there is no first connection to wait for: the start goes on at once.
//
// Stopping: `shutdown` works from the start's first step on, also while it still waits for
// readiness (the ready callback is then not called). The start waits for its services to
// end and then for the runtime's blocking threads, among them the packet reader, which leaves
// only when the read callback returns: a provider whose read callback blocks must, after
// asking for the stop, make it return and return at once from then on (clear its running
// flag, wake the waiting read, and not wait again while the flag is clear).
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "brimlet/config/config.h"
#include "brimlet/proxy/hysteria/tunnel_client.h"
#include "brimlet/shutdown_signal.h"
#include "vorn/async/oneshot.h"
#include "vorn/result.h"

namespace brimlet {

class Dispatcher;
class NatManager;

// One thread (the caller's) runs every task; blocking work runs on the runtime's pool.
enum class RuntimeOption : std::uint8_t { kCurrentThread };

struct StartOptions {
  RuntimeOption runtime = RuntimeOption::kCurrentThread;
  Config config;
};

// FIRST_CONNECTED_TX: the sending end of the current start's first-connection signal. The
// tunnel client's connection loop takes it after its first successful connection and fires
// it.
using FirstConnectedSender = vorn::async::OneshotSender<std::monostate>;
// Replaces (and so drops) the sender held before.
void set_first_connected_sender(FirstConnectedSender sender);
std::optional<FirstConnectedSender> take_first_connected_sender();

namespace runtime {

// The TUN inbound as the start runs it: settings of the "tun" inbound, its own shutdown
// subscription, the dispatcher, the UDP session table and the ready signal's sender.
using TunInboundRunner = std::function<asio::awaitable<void>(
    Inbound inbound, ShutdownReceiver shutdown, std::shared_ptr<Dispatcher> dispatcher,
    std::shared_ptr<NatManager> nat, vorn::async::OneshotSender<std::monostate> ready)>;

// What the start builds its parts with. The defaults are the engine's own TUN inbound and
// the process's installed tunnel-client factory (hysteria::set_tunnel_client_factory).
struct Services {
  TunInboundRunner tun;
  hysteria::TunnelClientFactory tunnel_client;

  static Services defaults();
};

// Runs the engine to its end (see the file comment); an error names the step that failed:
// "Apple 日志初始化失败: {}", "empty dns config", "no dns servers", "invalid IP address
// syntax", "invalid [{}] outbound settings: expected hysteria", "服务器IP解析失败: {}",
// "无法加载 MMDB 文件: {}", "invalid [{}] inbound settings: missing packet callbacks" (a TUN
// inbound without its read or write callback), a listener's bind error after its address
// ("127.0.0.1:1087: Address already in use"), a tunnel client's
// construction error.
vorn::Result<void, std::string> start(std::uint16_t rt_id, StartOptions options);
vorn::Result<void, std::string> start(std::uint16_t rt_id, StartOptions options,
                                      Services services);

// Asks the start registered under `rt_id` to stop; false when there is none. Any thread.
bool shutdown(std::uint16_t rt_id);

}  // namespace runtime

}  // namespace brimlet
