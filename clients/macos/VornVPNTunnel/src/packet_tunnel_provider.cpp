/*
 * Runs the packet tunnel. start_tunnel chooses the options (given, or kept ones), refuses
 * privileged proxy ports and oversized direct lists, then starts the engine on its own thread,
 * which is fed packets through the bridge. A waiter thread waits on a ReadinessGate for ready,
 * ended, timed out or cancelled. Only on ready are the network settings applied and the path
 * monitor and interface watch started; a later engine end or interface loss cancels the tunnel.
 * Stopping cancels the watchers, asks the engine to shut down until its thread reports the end,
 * then joins the threads. engine_mutex_ guards gate_, engine_running_ and engine_failure_.
 */
#include "vorn/tunnel_provider/packet_tunnel_provider.h"

#include <signal.h>

#include "readiness_gate.h"
#include "vorn/format.h"
#include "vorn/tunnel_provider/host_message.h"
#include "vorn/tunnel_provider/provider_log.h"
#include "vorn/tunnel_provider/start_options.h"
#include "vorn/tunnel_provider/tunnel_settings.h"

namespace vorn::tunnel_provider {

namespace {

// The engine's connected callback is a plain function without context, so the current start's gate
// is reached through this global, behind its own mutex.
std::mutex g_gate_mutex;
std::shared_ptr<ReadinessGate> g_gate;

// 30000 ms prints as "30".
std::string seconds_of(std::chrono::milliseconds d) { return vorn::format("{}", static_cast<double>(d.count()) / 1000); }

}  // namespace

void set_current_gate(std::shared_ptr<ReadinessGate> gate) {
  std::lock_guard lock(g_gate_mutex);
  g_gate = std::move(gate);
}

// The gate is copied under the lock and signalled outside it. With no gate (between starts, or
// after the wait ended) the callback does nothing.
void brimletConnectedCCallback() {
  std::shared_ptr<ReadinessGate> gate;
  {
    std::lock_guard lock(g_gate_mutex);
    gate = g_gate;
  }
  if (gate) gate->signal(ReadinessGate::Outcome::kReady);
}

ne::ProviderError no_tunnel_options_error() {
  return {kTunnelErrorDomain, kNoTunnelOptions, "No tunnel options available"};
}

ne::ProviderError connection_timed_out_error() {
  return {kTunnelErrorDomain, kConnectionTimedOut, "VPN connection timed out"};
}

ne::ProviderError engine_ended_error(const std::string& why) {
  return {kTunnelErrorDomain, kEngineEnded, why.empty() ? "The tunnel engine stopped" : why};
}

ne::ProviderError interface_lost_error(const std::string& interface, ne::InterfaceLoss loss) {
  return {kTunnelErrorDomain, kInterfaceLost,
          "The tunnel interface " + interface + " " + std::string(ne::interface_loss_text(loss))};
}

ne::ProviderError proxy_port_refused_error(std::string_view key, std::uint16_t port) {
  return {kTunnelErrorDomain, kProxyPortRefused,
          vorn::format("{} {} refused: ports below 1024 are the system's; choose one from 1024 to 65535", key, port)};
}

ne::ProviderError direct_ranges_refused_error(std::size_t entries) {
  return {kTunnelErrorDomain, kDirectRangesRefused,
          vorn::format("direct_ip_cidrs refused: {} entries, more than the {} that the tunnel routes outside itself",
                       entries, kMaxDirectIpCidrs)};
}

// What the settings are built from once the engine is ready.
struct PacketTunnelProvider::StartInputs {
  std::optional<ne::Strings> remote_dns_servers;
  std::optional<std::string> direct_ip_cidrs;
  std::uint16_t http_proxy_port = 0;
  std::uint16_t socks_proxy_port = 0;
};

PacketTunnelProvider::PacketTunnelProvider(ProviderSettings settings, Engine& engine)
    : settings_(std::move(settings)),
      engine_(engine),
      store_(settings_.store),
      bridge_(settings_.pending_capacity) {}

// The stopper is joined first, so that it and this destructor never run stop_engine at once.
// Watchers still held here mean stop_tunnel never ran. stop_engine joins the other threads.
PacketTunnelProvider::~PacketTunnelProvider() {
  if (stopper_thread_.joinable()) stopper_thread_.join();
  if (path_monitor_) path_monitor_->cancel();
  if (interface_watch_) interface_watch_->cancel();
  stop_engine();
}

void PacketTunnelProvider::start_tunnel(std::optional<ne::TunnelOptions> options, StartCompletion completion) {
  std::optional<ne::TunnelOptions> chosen = options;
  // With keep_options off, nothing kept is read; no options at all ends the start here, before
  // anything runs.
  if (!chosen && settings_.keep_options) chosen = store_.load();
  if (!chosen) {
    completion(no_tunnel_options_error());
    return;
  }
  provider_log("tunnel starting", oslog::Type::kInfo);

  const EngineArguments arguments = read_engine_arguments(*chosen, store_.kept_cluster_flag());
  auto refuse = [&](ne::ProviderError refused) {
    provider_log("tunnel not started: " + refused.description, oslog::Type::kError);
    completion(std::move(refused));
  };
  if (!settings_.privileged_proxy_ports) {
    // The engine listens as root: a user's host would have it take a port of the system's.
    for (auto [key, port] : {std::pair{"http_proxy_port", arguments.http_proxy_port},
                             std::pair{"socks_proxy_port", arguments.socks_proxy_port}}) {
      // Port 0 means no proxy: a SOCKS port of 1080 passes, an HTTP port of 80 is refused.
      if (port == 0 || port >= 1024) continue;
      refuse(proxy_port_refused_error(key, port));
      return;
    }
  }
  // Before the engine gets them too. Every entry counts, as given: the engine's are the
  // distinct valid ones.
  const std::optional<std::string> direct_ip_cidrs = option_list_text(*chosen, "direct_ip_cidrs");
  if (const std::size_t entries = direct_ip_cidrs ? list_entries(*direct_ip_cidrs).size() : 0;
      entries > kMaxDirectIpCidrs) {
    refuse(direct_ranges_refused_error(entries));
    return;
  }
  provider_log(vorn::format("proxy ports: HTTP={}, SOCKS5={}", arguments.http_proxy_port, arguments.socks_proxy_port),
               oslog::Type::kInfo);
  // The gate is published globally and in gate_ before the engine can call back, so a ready
  // callback and a stop both find it.
  auto gate = std::make_shared<ReadinessGate>();
  set_current_gate(gate);
  {
    std::lock_guard lock(engine_mutex_);
    gate_ = gate;
  }
  engine_.set_connected_callback(&brimletConnectedCCallback);
  // The bridge runs before the engine's thread exists, so the engine's first read finds it
  // running.
  bridge_.start(packet_flow());
  start_brimlet_thread(arguments, gate);
  // Its waits for the disk are not the start's: the engine already has what it needs.
  if (options && settings_.keep_options) {
    saver_thread_ = std::thread([this, kept = std::move(*options)] { store_.save(kept); });
  }

  // Kept for the moment the engine is ready. This build is quiet because the build in
  // apply_tunnel_settings logs.
  StartInputs inputs{option_text_list(*chosen, "remote_dns_servers_array"), direct_ip_cidrs,
                     arguments.http_proxy_port, arguments.socks_proxy_port};
  // The platform journals them while the engine connects; they take effect once it is ready.
  prepare_tunnel_network_settings(create_tunnel_settings(inputs.remote_dns_servers, inputs.direct_ip_cidrs,
                                                         inputs.http_proxy_port, inputs.socks_proxy_port,
                                                         SettingsNotes::kQuiet));
  waiter_thread_ = std::thread([this, gate, completion = std::move(completion), inputs = std::move(inputs)]() mutable {
    readiness_wait(std::move(gate), std::move(completion), std::move(inputs));
  });
}

void PacketTunnelProvider::start_brimlet_thread(const EngineArguments& arguments, std::shared_ptr<ReadinessGate> gate) {
  provider_log(engine_arguments_line(arguments), oslog::Type::kInfo);
  EngineLaunch launch;
  launch.rt_id = kEngineRuntimeId;
  launch.read_fn = &packetFlowReadFn;
  launch.read_ctx = &bridge_;
  launch.write_fn = &packetFlowWriteFn;
  launch.write_ctx = &bridge_;
  launch.flush_fn = &packetFlowFlushFn;
  launch.ready_fn = &packetFlowReadyFn;
  launch.mtu = kTunnelMtu;
  launch.arguments = arguments;
  launch.asset_directory = settings_.asset_directory.string();
  // Set before the thread exists, so a stop arriving now waits for that thread to report its end.
  engine_running_ = true;
  brimlet_thread_ = std::thread([this, launch = std::move(launch), gate = std::move(gate)] {
    provider_log("starting brimlet (packetFlow)", oslog::Type::kInfo);
    ::signal(SIGPIPE, SIG_IGN);
    engine_.set_cluster_enabled(launch.arguments.cluster_enabled);
    vorn::Result<void, std::string> ended = {};
    // A stop that came first skips the start: `ended` stays a success with no reason.
    if (!stopping_) ended = engine_.start(launch);
    const std::string why = ended ? std::string() : ended.error();
    {
      // Decided and acted on before the engine counts as ended: a stop waits for that, so the
      // runner is still there when the cancel reaches it.
      std::lock_guard lock(engine_mutex_);
      // An engine whose start failed never becomes ready: the start need not wait it out.
      if (!gate->signal(ReadinessGate::Outcome::kEngineEnded) && !stopping_) {
        // It was ready: routes still point into the tunnel, and nothing carries what they send.
        provider_log("brimlet ended while the tunnel is up" + (why.empty() ? std::string() : ": " + why) +
                         "; stopping the tunnel",
                     oslog::Type::kError);
        cancel_tunnel_with_error(engine_ended_error(why));
      }
      // engine_failure_ is what readiness_wait reports for kEngineEnded, read under the same lock.
      engine_running_ = false;
      engine_failure_ = why;
    }
    // Wakes stop_engine's wait.
    engine_ended_.notify_all();
  });
}

void PacketTunnelProvider::readiness_wait(std::shared_ptr<ReadinessGate> gate, StartCompletion completion,
                                          StartInputs inputs) {
  const ReadinessGate::Outcome outcome = gate->wait(settings_.ready_timeout);
  // A ready callback from now on has no effect.
  set_current_gate(nullptr);
  // Once stopping, every outcome, ready included, ends with the timed-out error and no settings
  // are applied.
  if (stopping_) {
    completion(connection_timed_out_error());  // the tunnel is stopping; the runner no longer waits for it
    return;
  }
  switch (outcome) {
    case ReadinessGate::Outcome::kReady:
      provider_log("brimlet subsystems ready, applying tunnel settings", oslog::Type::kInfo);
      apply_tunnel_settings(std::move(completion), inputs);
      return;
    case ReadinessGate::Outcome::kEngineEnded: {
      std::string why;
      {
        std::lock_guard lock(engine_mutex_);
        why = engine_failure_;
      }
      provider_log("brimlet ended before it was ready" + (why.empty() ? std::string() : ": " + why),
                   oslog::Type::kError);
      completion(engine_ended_error(why));
      return;
    }
    case ReadinessGate::Outcome::kTimedOut:
      provider_log("brimlet start timed out (" + seconds_of(settings_.ready_timeout) + "s)", oslog::Type::kDefault);
      completion(connection_timed_out_error());
      return;
    // stop_engine's cancel is reported as a timeout.
    case ReadinessGate::Outcome::kCancelled:
      completion(connection_timed_out_error());
      return;
  }
}

void PacketTunnelProvider::apply_tunnel_settings(StartCompletion completion, const StartInputs& inputs) {
  ne::TunnelNetworkSettings settings = create_tunnel_settings(inputs.remote_dns_servers, inputs.direct_ip_cidrs,
                                                              inputs.http_proxy_port, inputs.socks_proxy_port);
  // The watchers start only once the settings succeed, so a failed apply leaves none running.
  set_tunnel_network_settings(std::move(settings),
                              [this, completion = std::move(completion)](std::optional<ne::ProviderError> error) {
                                if (error) {
                                  provider_log("failed to set tunnel settings: " + error->description,
                                               oslog::Type::kError);
                                  completion(std::move(error));
                                  return;
                                }
                                setup_network_monitoring();
                                watch_tunnel_interface();
                                provider_log("tunnel settings applied, tunnel ready", oslog::Type::kInfo);
                                completion(std::nullopt);
                              });
}

void PacketTunnelProvider::setup_network_monitoring() {
  nw::PathMonitorSettings s = settings_.path_monitor;
  // The tunnel's own interface is ignored, so its coming and going is not taken for a change of
  // the network.
  s.ignored_interfaces.push_back(tunnel_interface().name);
  path_monitor_ = std::make_unique<nw::PathMonitor>(std::move(s));
  if (auto started = path_monitor_->start([this](const nw::Path& path) { on_path(path); }); !started) {
    provider_log("cannot watch the network path: " + started.error(), oslog::Type::kError);
  }
}

void PacketTunnelProvider::watch_tunnel_interface() {
  const ne::TunnelInterface interface = tunnel_interface();
  // The watch checks the routes in settings_.tunnel_table, the table the network settings fill.
  interface_watch_ = std::make_unique<ne::InterfaceWatch>(interface, settings_.tunnel_table);
  auto started = interface_watch_->start([this, name = interface.name](ne::InterfaceLoss loss) {
    if (stopping_) return;  // the stop takes the interface down itself
    provider_log("tunnel interface " + name + " " + std::string(ne::interface_loss_text(loss)) +
                     "; stopping the tunnel",
                 oslog::Type::kError);
    cancel_tunnel_with_error(interface_lost_error(name, loss));
  });
  if (!started) provider_log("cannot watch the tunnel interface: " + started.error(), oslog::Type::kError);
}

void PacketTunnelProvider::on_path(const nw::Path& path) {
  // network_state_ decides from the reported status whether the engine is told.
  if (network_state_.path_reported(path.status == nw::PathStatus::kSatisfied)) {
    provider_log("network restored, notifying brimlet for reconnection", oslog::Type::kInfo);
    engine_.notify_network_change();
  }
}

void PacketTunnelProvider::handle_app_message(std::string data, MessageCompletion completion) {
  // A message that does not parse is ignored; the completion is still called without an error.
  if (auto message = parse_host_message(data)) {
    const char* flag = message->enabled ? "true" : "false";
    if (message->kind == HostMessage::Kind::kSetFastestMode) {
      provider_log(std::string("received setFastestMode IPC: ") + flag, oslog::Type::kInfo);
      engine_.set_fastest_mode(message->enabled);
    } else {
      provider_log(std::string("received setClusterEnabled IPC: ") + flag, oslog::Type::kInfo);
      // Kept before the engine is told, so a later start whose options lack the flag reads this
      // value.
      store_.keep_cluster_flag(message->enabled);
      engine_.set_cluster_enabled(message->enabled);
    }
  }
  if (completion) completion(std::nullopt);
}

void PacketTunnelProvider::stop_tunnel(ne::StopReason, std::function<void()> completion) {
  // Set at once, so that the watchers' callbacks and readiness_wait ignore what follows.
  stopping_ = true;
  // The runner's thread must stay free while the engine winds down: its stop limit runs there.
  std::unique_ptr<nw::PathMonitor> monitor = std::move(path_monitor_);
  std::unique_ptr<ne::InterfaceWatch> watch = std::move(interface_watch_);
  stopper_thread_ = std::thread([this, monitor = std::move(monitor), watch = std::move(watch),
                                 completion = std::move(completion)] {
    if (monitor) monitor->cancel();
    if (watch) watch->cancel();
    stop_engine();
    if (completion) completion();
  });
}

// Can run twice, from the stopper and then the destructor: the second run finds engine_running_
// false and the threads already joined.
void PacketTunnelProvider::stop_engine() {
  stopping_ = true;
  std::unique_lock lock(engine_mutex_);
  // Releases a waiting start, so readiness_wait returns without sitting out the whole
  // ready_timeout.
  if (gate_) gate_->signal(ReadinessGate::Outcome::kCancelled);
  while (engine_running_) {
    lock.unlock();
    // Until the engine's start has registered, its shutdown is refused: ask again. Its packet
    // reader leaves only once a read returns, so the read that waits is released, and every
    // later one returns at once.
    (void)engine_.shutdown(kEngineRuntimeId);
    bridge_.stop();
    lock.lock();
    // Waits at most engine_stop_retry (20 ms by default) for the engine thread's end, then asks
    // again.
    engine_ended_.wait_for(lock, settings_.engine_stop_retry, [&] { return !engine_running_; });
  }
  lock.unlock();
  // Every thread is joined once the engine counts as ended, so none outlives this call.
  if (brimlet_thread_.joinable()) brimlet_thread_.join();
  if (waiter_thread_.joinable()) waiter_thread_.join();
  if (saver_thread_.joinable()) saver_thread_.join();
}

}  // namespace vorn::tunnel_provider
