// Every setting and timing of the packet-tunnel provider, with the values it runs with in the
// field. Tests shrink the timings instead of sleeping.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "vorn/network_extension/network_settings_applier.h"
#include "vorn/path_monitor/path_monitor.h"
#include "vorn/tunnel_provider/options_store.h"

namespace vorn::tunnel_provider {

struct ProviderSettings {
  // How long the start waits for the engine's ready callback.
  std::chrono::milliseconds ready_timeout{30000};
  // Packets from the system waiting for the engine's reader, at most.
  std::size_t pending_capacity = 4096;
  // Where the engine finds geo.mmdb and site_cn_binary.dat.
  std::filesystem::path asset_directory;
  // The last start options and the cluster flag.
  StoreLocations store;
  // Whether a start without options takes the last ones kept, and a start with options keeps
  // them. Off for a run that a user started through the set-uid bit: the kept options (and
  // their node credentials) belong to whoever started the last tunnel, not to this caller.
  bool keep_options = true;
  // Whether the local proxies may listen on ports below 1024. Off for a run that a user
  // started through the set-uid bit: root would take a port of the system's on that user's word.
  bool privileged_proxy_ports = true;
  // The path monitor (the tunnel's own interface is added to its ignored interfaces).
  nw::PathMonitorSettings path_monitor;
  // The routing table the network settings fill: the tunnel interface's watch checks that its
  // routes over the interface are still there.
  std::uint32_t tunnel_table = ne::ApplierSettings{}.table;
  // While stopping: how often the engine is asked again to shut down while its start has
  // not registered yet.
  std::chrono::milliseconds engine_stop_retry{20};
};

}  // namespace vorn::tunnel_provider
