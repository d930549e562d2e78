/*
 * Starts and stops one engine instance per numeric id, and blocks the calling thread for the whole
 * life of that instance. start registers a stop sender under the id so that shutdown(rt_id) can
 * end the instance from another thread. It then installs the logger on first use and drives run on
 * a current-thread runtime. run builds the DNS client, outbounds, router, dispatcher and UDP
 * session table, binds the loopback proxies, and spawns the inbound services and tunnel client
 * tasks. It then waits for readiness or a stop. After the stop it shuts the tunnel client down,
 * signals the services again and joins them, and start then unregisters and returns.
 */
#include "brimlet/runtime.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <exception>
#include <map>
#include <mutex>
#include <vector>

#include "brimlet/dispatcher.h"
#include "brimlet/dns_client.h"
#include "brimlet/engine.h"
#include "brimlet/logger.h"
#include "brimlet/nat_manager.h"
#include "brimlet/outbound.h"
#include "brimlet/proxy/direct.h"
#include "brimlet/proxy/http_connect.h"
#include "brimlet/proxy/hysteria/client_state.h"
#include "brimlet/proxy/socks5.h"
#include "brimlet/proxy/tun.h"
#include "brimlet/router.h"
#include "vorn/async/runtime.h"
#include "vorn/async/task.h"
#include "vorn/format.h"
#include "vorn/oslog/log.h"

namespace brimlet {

namespace {

constexpr const char* kTarget = "brimlet::runtime";
using StartResult = vorn::Result<void, std::string>;

std::mutex g_first_connected_mutex;
// Holds the sender that a start installs for the tunnel's first connection.
// take_first_connected_sender removes it, so at most one holder gets it.
std::optional<FirstConnectedSender> g_first_connected;

// RUNTIME_MANAGER: how the internal stop reaches a start.
struct RuntimeManager {
  ShutdownSender shutdown;
};
std::mutex g_managers_mutex;
// Keyed by rt_id. A second start with the same id replaces the first entry, so shutdown then
// reaches only the newer start.
std::map<std::uint16_t, std::shared_ptr<RuntimeManager>> g_managers;

void register_manager(std::uint16_t rt_id, std::shared_ptr<RuntimeManager> manager) {
  std::shared_ptr<RuntimeManager> replaced;  // released after the lock
  std::lock_guard lock(g_managers_mutex);
  // std::exchange returns the previous entry, or an empty pointer when operator[] created a fresh
  // one.
  replaced = std::exchange(g_managers[rt_id], std::move(manager));
}

// Removes the entry only while it is still this start's: a later start under the same id
// keeps its own.
void unregister_manager(std::uint16_t rt_id, const std::shared_ptr<RuntimeManager>& manager) {
  std::shared_ptr<RuntimeManager> removed;
  std::lock_guard lock(g_managers_mutex);
  auto it = g_managers.find(rt_id);
  if (it != g_managers.end() && it->second == manager) {
    removed = std::move(it->second);
    g_managers.erase(it);
  }
}

// The engine's logger is installed by the first start; later starts keep its filter.
StartResult install_logger_once(vorn::log::LevelFilter filter) {
  static std::mutex mutex;
  static bool installed = false;
  std::lock_guard lock(mutex);
  // A failed setup leaves installed false, so the next start tries again.
  if (installed) return {};
  vorn::Result<void, std::string> r = setup_logger(filter);
  if (!r) return vorn::err(std::move(r).error());
  installed = true;
  return {};
}

// The listeners and the TUN settings, with the sender that ends them.
struct InboundManager {
  std::optional<Inbound> tun;
  std::shared_ptr<HttpProxyListener> http;
  std::shared_ptr<Socks5Listener> socks;
  ShutdownSender shutdown;
};

std::string outbounds_text(const std::vector<Outbound>& outbounds) {
  std::string out;
  for (const Outbound& o : outbounds) {
    if (!out.empty()) out += ", ";
    // Outbounds proxy/hysteria and direct/direct give "proxy(hysteria), direct(direct)". No
    // outbounds give an empty string.
    out += vorn::format("{}({})", o.tag, o.protocol);
  }
  return out;
}

std::string port_text(std::uint16_t port) {
  // Port 0 shows as "off", and 1080 shows as ":1080".
  return port == 0 ? std::string("off") : vorn::format(":{}", port);
}

asio::awaitable<void> run_http(std::shared_ptr<HttpProxyListener> listener) {
  co_await listener->listen();
}

asio::awaitable<void> run_socks(std::shared_ptr<Socks5Listener> listener) {
  co_await listener->listen();
}

// The services task: the TUN inbound and the two accept loops, together, until all ended.
asio::awaitable<void> run_services(std::shared_ptr<InboundManager> inbounds,
                                   runtime::TunInboundRunner tun, std::shared_ptr<Dispatcher> dispatcher,
                                   std::shared_ptr<NatManager> nat,
                                   vorn::async::OneshotSender<std::monostate> tun_ready) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  std::vector<vorn::async::JoinHandle<void>> parts;
  // Every part is spawned before any is joined, so they run concurrently. Without a TUN the ready
  // sender is dropped unused, and wait_ready does not wait on it because has_tun is false.
  if (inbounds->tun) {
    parts.push_back(vorn::async::spawn(ex,
                                       tun(*inbounds->tun, inbounds->shutdown.subscribe(),
                                           dispatcher, nat, std::move(tun_ready)),
                                       "tun-inbound"));
  }
  if (inbounds->http) parts.push_back(vorn::async::spawn(ex, run_http(inbounds->http), "http-proxy"));
  if (inbounds->socks) {
    parts.push_back(vorn::async::spawn(ex, run_socks(inbounds->socks), "socks-proxy"));
  }
  // Joins in spawn order and discards the results, so this task ends only when every part has
  // ended.
  for (auto& part : parts) (void)co_await part.join();
}

asio::awaitable<void> wait_ready(bool has_tun, bool has_client,
                                 vorn::async::OneshotReceiver<std::monostate> tun_ready,
                                 vorn::async::OneshotReceiver<std::monostate> first_connected) {
  // Waits for TUN first, then for the first tunnel connection. The value recv returns is
  // discarded, so any outcome of recv ends that wait.
  if (has_tun) {
    (void)co_await tun_ready.recv();
    VLOG_INFO(kTarget, "[Brimlet] TUN/FakeDNS 就绪");
  }
  if (has_client) {
    (void)co_await first_connected.recv();
    VLOG_INFO(kTarget, "[Brimlet] Hysteria 连接就绪");
  }
}

struct BuiltOutbounds {
  std::shared_ptr<OutboundManager> manager;
  std::shared_ptr<hysteria::TunnelClient> client;
};

vorn::Result<BuiltOutbounds, std::string> build_outbounds(const Config& config,
                                                          const runtime::Services& services,
                                                          const asio::any_io_executor& ex,
                                                          const std::shared_ptr<OwnListeners>& own) {
  BuiltOutbounds built;
  std::optional<std::string> default_tag;
  // The first configured outbound's tag becomes the default even when its protocol is one that is
  // skipped below.
  if (!config.outbounds.empty()) default_tag = config.outbounds.front().tag;
  built.manager = std::make_shared<OutboundManager>(default_tag);
  for (const Outbound& outbound : config.outbounds) {
    std::shared_ptr<OutboundHandler> handler;
    if (outbound.protocol == kDirectProtocol) {
      DirectSettings direct;
      direct.own_listeners = own;
      handler = std::make_shared<DirectOutbound>(std::move(direct), outbound.tag);
    } else if (outbound.protocol == kHysteriaProtocol) {
      if (!outbound.settings) {
        return vorn::err(
            vorn::format("invalid [{}] outbound settings: expected hysteria", outbound.tag));
      }
      const TunnelSettings& s = *outbound.settings;
      VLOG_INFO(kTarget,
                "[出站管理器] 创建 Hysteria 处理器: 服务器={}:{}, cc_rx={}, cc_tx={}, 设备ID={}, "
                "API域名={}",
                s.server, s.port, s.cc_rx, s.cc_tx, s.device_id, s.api_endpoint);
      // The server must be an IP literal. A host name is rejected here, not resolved.
      std::optional<asio::ip::address> server = parse_ip_literal(s.server);
      if (!server) return vorn::err(std::string("服务器IP解析失败: invalid IP address syntax"));
      // Both rates go to process-wide atomics. A negative cc_tx becomes 0, e.g. -5 becomes 0.
      hysteria::global_atomics::set_cc_rx_rate(s.cc_rx);
      hysteria::global_atomics::set_brutal_upload_rate(
          static_cast<std::uint64_t>(std::max<std::int64_t>(s.cc_tx, 0)));
      const SocketAddr node(*server, static_cast<std::uint16_t>(s.port));
      // A failing factory aborts the whole build. On success the client makes the handler for this
      // tag with the single node as its server list.
      if (services.tunnel_client) {
        auto client = services.tunnel_client(s, *server, ex);
        if (!client) return vorn::err(std::move(client).error());
        built.client = *client;
        handler = built.client->outbound(outbound.tag, {node});
      } else {
        VLOG_WARN(kTarget, "[出站管理器] 未安装隧道客户端, [{}] 拒绝所有连接", outbound.tag);
        handler = std::make_shared<hysteria::UnavailableTunnelOutbound>(outbound.tag);
      }
      VLOG_INFO(kTarget, "[出站管理器] Hysteria 处理器创建完成");
    } else {
      // Any other protocol is skipped without error and gets no handler.
      continue;
    }
    VLOG_INFO(kTarget, "[出站管理器] 添加处理器: [{}]", outbound.tag);
    built.manager->add(std::move(handler));
  }
  return built;
}

asio::awaitable<StartResult> run(std::uint16_t rt_id, Config config, runtime::Services services,
                                 ShutdownSender shutdown_tx, ShutdownReceiver& shutdown_rx) {
  using namespace asio::experimental::awaitable_operators;
  const asio::any_io_executor ex = co_await asio::this_coro::executor;

  // DNS client.
  if (!config.dns) co_return vorn::err(std::string("empty dns config"));
  std::vector<SocketAddr> servers;
  for (const std::string& text : config.dns->servers) {
    std::optional<asio::ip::address> ip = parse_ip_literal(text);
    if (!ip) co_return vorn::err(std::string("invalid IP address syntax"));
    servers.emplace_back(*ip, 53);
  }
  if (servers.empty()) co_return vorn::err(std::string("no dns servers"));
  DnsClient::Settings dns_settings;
  dns_settings.servers = std::move(servers);
  auto dns = std::make_shared<DnsClient>(std::move(dns_settings));

  // Outbounds, router, dispatcher, UDP session table.
  // Both proxies' addresses, filled as they are bound: neither proxy nor the direct outbound
  // connects to any of them.
  auto own_listeners = std::make_shared<OwnListeners>();
  auto outbounds = build_outbounds(config, services, ex, own_listeners);
  if (!outbounds) co_return vorn::err(std::move(outbounds).error());
  auto router = Router::build(config.rules, dns, config.domain_resolve);
  if (!router) co_return vorn::err(std::move(router).error());
  auto dispatcher = std::make_shared<Dispatcher>(outbounds->manager, *router, dns);
  // The dispatcher needs the DNS client, and the DNS client needs the dispatcher, so this second
  // link is set after both exist.
  dns->set_dispatcher(dispatcher);
  auto nat = std::make_shared<NatManager>(dispatcher, ex);

  // Inbounds.
  auto inbounds = std::make_shared<InboundManager>();
  inbounds->shutdown = shutdown_tx;
  VLOG_INFO(kTarget, "[入站管理器] 正在初始化, {} 个入站配置", config.inbounds.size());
  // Non-TUN inbounds are ignored here. With several TUN entries the last one wins.
  for (const Inbound& inbound : config.inbounds) {
    if (inbound.protocol != kTunProtocol) continue;
    VLOG_INFO(kTarget, "[入站管理器] 发现 TUN 入站: tag={}, auto={}", inbound.tag,
              inbound.settings.auto_route);
    inbounds->tun = inbound;
  }
  VLOG_INFO(kTarget, "[入站管理器] 初始化完成: TUN={}", inbounds->tun.has_value());
  // A TUN inbound without its callbacks could only call through a null pointer.
  if (inbounds->tun && (!inbounds->tun->settings.read_fn || !inbounds->tun->settings.write_fn)) {
    co_return vorn::err(vorn::format("invalid [{}] inbound settings: missing packet callbacks",
                                     inbounds->tun->tag));
  }
  const asio::ip::address loopback = asio::ip::address_v4::loopback();
  LocalProxySettings proxy_settings;
  proxy_settings.own_listeners = own_listeners;
  // Both proxies listen on the IPv4 loopback only, and port 0 disables a proxy. A bind failure
  // ends the start before any service has been spawned.
  if (config.http_proxy_port != 0) {
    const SocketAddr at(loopback, config.http_proxy_port);
    IoResult<TcpListener> bound = TcpListener::bind(ex, at);
    if (!bound) co_return vorn::err(vorn::format("{}: {}", at, bound.error()));
    inbounds->http = std::make_shared<HttpProxyListener>(std::move(*bound), dispatcher,
                                                         shutdown_tx.subscribe(), proxy_settings);
    VLOG_INFO(kTarget, "[入站管理器] 设置 HTTP 代理: {}", at);
  }
  if (config.socks_proxy_port != 0) {
    const SocketAddr at(loopback, config.socks_proxy_port);
    IoResult<TcpListener> bound = TcpListener::bind(ex, at);
    if (!bound) co_return vorn::err(vorn::format("{}: {}", at, bound.error()));
    inbounds->socks = std::make_shared<Socks5Listener>(std::move(*bound), dispatcher,
                                                       shutdown_tx.subscribe(), proxy_settings);
    VLOG_INFO(kTarget, "[入站管理器] 设置 SOCKS 代理: {}", at);
  }

  auto [first_tx, first_rx] = vorn::async::oneshot<std::monostate>();
  // The sender is published before the client tasks below are spawned. It replaces any sender left
  // by an earlier start.
  set_first_connected_sender(std::move(first_tx));

  // Services, then the tunnel client's tasks.
  auto [tun_ready_tx, tun_ready_rx] = vorn::async::oneshot<std::monostate>();
  const bool has_tun = inbounds->tun.has_value();
  // The services are spawned, not awaited, so they run while this coroutine goes on to readiness
  // and the stop.
  vorn::async::JoinHandle<void> services_task = vorn::async::spawn(
      ex, run_services(inbounds, services.tun, dispatcher, nat, std::move(tun_ready_tx)),
      "engine-services");
  const std::shared_ptr<hysteria::TunnelClient>& client = outbounds->client;
  if (client) {
    VLOG_INFO(kTarget, "[Brimlet] 激活出站连接...");
    // No handles are kept for these three tasks. They are not joined here, and the client is
    // stopped through client->shutdown() below.
    vorn::async::spawn(ex, client->activate(), "hysteria-activate");
    vorn::async::spawn(ex, client->run_fastest_mode(), "fastest-mode");
    vorn::async::spawn(ex, client->connect(), "hysteria-connect");
  } else {
    // Nothing will ever connect: the start does not wait for it.
    (void)take_first_connected_sender();
  }

  // Readiness, unless a stop comes first.
  auto ready = co_await (wait_ready(has_tun, client != nullptr, std::move(tun_ready_rx),
                                    std::move(first_rx)) ||
                         shutdown_rx.recv());
  // The || operator resolves with whichever side finishes first. Index 0 means readiness came
  // first, so the connected callback fires and the start then waits for the stop. Otherwise the
  // stop came first and teardown follows directly.
  if (ready.index() == 0) {
    VLOG_INFO(kTarget, "[Brimlet] 启动完成 rt_id={}, DNS={}个, 出站=[{}], HTTP代理={}, SOCKS={}",
              rt_id, config.dns->servers.size(), outbounds_text(config.outbounds),
              port_text(config.http_proxy_port), port_text(config.socks_proxy_port));
    engine::fire_connected_callback();
    (void)co_await shutdown_rx.recv();
  }

  VLOG_INFO(kTarget, "[Brimlet] 收到关闭信号，等待服务退出...");
  // The tunnel client is shut down before the stop is re-sent and the services are joined. Without
  // a client only the services are stopped.
  if (client) co_await client->shutdown();
  // Once more, for the services that subscribed after the stop was asked for.
  (void)shutdown_tx.send({});
  (void)co_await services_task.join();
  VLOG_INFO(kTarget, "[Brimlet] 所有服务已退出");
  co_return StartResult();
}

}  // namespace

void set_first_connected_sender(FirstConnectedSender sender) {
  std::optional<FirstConnectedSender> previous;  // dropped after the lock
  std::lock_guard lock(g_first_connected_mutex);
  previous = std::exchange(g_first_connected, std::move(sender));
}

std::optional<FirstConnectedSender> take_first_connected_sender() {
  std::lock_guard lock(g_first_connected_mutex);
  // Leaves nullopt behind, so only the first caller after a set receives the sender.
  return std::exchange(g_first_connected, std::nullopt);
}

namespace runtime {

Services Services::defaults() {
  Services s;
  s.tun = [](Inbound inbound, ShutdownReceiver shutdown, std::shared_ptr<Dispatcher> dispatcher,
             std::shared_ptr<NatManager> nat, vorn::async::OneshotSender<std::monostate> ready) {
    tun::TunInboundConfig config;
    // The fake-DNS filters and the tag are moved out of the by-value inbound, while the callbacks
    // and their contexts are copied.
    config.exclude_filters = std::move(inbound.settings.fake_dns_exclude);
    config.include_filters = std::move(inbound.settings.fake_dns_include);
    config.tag = std::move(inbound.tag);
    config.callbacks = {inbound.settings.read_fn, inbound.settings.read_ctx,
                        inbound.settings.write_fn, inbound.settings.write_ctx};
    // A negative MTU becomes 0, e.g. -1 becomes 0.
    config.mtu = static_cast<std::size_t>(std::max<std::int64_t>(inbound.settings.mtu, 0));
    return tun::new_inbound(std::move(config), std::move(shutdown),
                            tun::stream_dispatch(std::move(dispatcher)), std::move(nat),
                            std::move(ready));
  };
  s.tunnel_client = hysteria::tunnel_client_factory();
  return s;
}

StartResult start(std::uint16_t rt_id, StartOptions options) {
  return start(rt_id, std::move(options), Services::defaults());
}

StartResult start(std::uint16_t rt_id, StartOptions options, Services services) {
  // Each start gets its own stop channel. Its sender goes to the manager, to run, and to each
  // listener through subscribe.
  auto [shutdown_tx, shutdown_rx] = shutdown_signal();
  // Registered from the first step on, so that a start still waiting for readiness can be
  // stopped too.
  auto manager = std::make_shared<RuntimeManager>(RuntimeManager{shutdown_tx});
  register_manager(rt_id, manager);

  // The logger comes before the runtime, so a logger failure returns without creating one. Each
  // early return removes the manager first.
  StartResult logger = install_logger_once(level_filter(options.config.log_level));
  if (!logger) {
    unregister_manager(rt_id, manager);
    return logger;
  }

  std::unique_ptr<vorn::async::CurrentThreadRuntime> rt;
  try {
    // A failure to construct the runtime is turned into an error result instead of escaping to the
    // caller.
    rt = std::make_unique<vorn::async::CurrentThreadRuntime>();
  } catch (const std::exception& e) {
    unregister_manager(rt_id, manager);
    return vorn::err(std::string(e.what()));
  }

  StartResult result;
  try {
    // block_on holds this thread until run finishes, which happens after a stop or on a startup
    // error. An exception from run becomes the error result.
    result = rt->block_on(run(rt_id, std::move(options.config), std::move(services),
                              std::move(shutdown_tx), shutdown_rx));
  } catch (const std::exception& e) {
    result = vorn::err(std::string(e.what()));
  }
  // The manager is unregistered before the runtime is torn down, so a later shutdown(rt_id)
  // returns false instead of signalling a finished start.
  unregister_manager(rt_id, manager);
  rt->shutdown();
  rt.reset();
  // A startup error is returned only after the runtime has been shut down and destroyed.
  if (!result) return result;
  VLOG_INFO(kTarget, "[Brimlet] 已关闭 rt_id={}", rt_id);
  return {};
}

bool shutdown(std::uint16_t rt_id) {
  // The signal is sent while the map is locked. true only means a start was registered under the
  // id, whatever send returned.
  std::lock_guard lock(g_managers_mutex);
  auto it = g_managers.find(rt_id);
  if (it == g_managers.end()) return false;
  (void)it->second->shutdown.send({});
  return true;
}

}  // namespace runtime

}  // namespace brimlet
