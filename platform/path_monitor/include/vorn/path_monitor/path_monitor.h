// Watches the network path through rtnetlink link, address and route events, as the
// platform's path monitor does: the first report is the path as it is at start, then one
// report each time the path changes. Bursts of events (an interface coming up with its
// addresses and routes) are coalesced into one look at the kernel's state; reports are
// delivered on the monitor's one thread, in order. Changes of routing tables other than
// main (the tunnel's own table) report nothing.
//
//   PathMonitor monitor({.ignored_interfaces = {tun_name}});
//   monitor.start([](const Path& p) { if (p.status == PathStatus::kSatisfied) ... });
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vorn/network_extension/netlink_watcher.h"
#include "vorn/path_monitor/path.h"
#include "vorn/result.h"

namespace vorn::nw {

struct PathMonitorSettings {
  // How long after the first event of a burst the path is looked at.
  std::chrono::milliseconds coalesce{100};
  // Interfaces that never make a path (the tunnel's own).
  std::vector<std::string> ignored_interfaces;
};

class PathMonitor {
 public:
  using Handler = std::function<void(const Path& path)>;

  explicit PathMonitor(PathMonitorSettings settings = {});
  ~PathMonitor();
  PathMonitor(const PathMonitor&) = delete;
  PathMonitor& operator=(const PathMonitor&) = delete;

  // Subscribes and starts the monitor's thread, which reports the current path first.
  Result<void, std::string> start(Handler handler);
  // Stops reporting; waits for a report in progress unless called from the handler.
  void cancel();
  // The last path reported.
  Path current_path() const;

 private:
  void run();
  Result<Path, std::string> look();

  PathMonitorSettings settings_;
  Handler handler_;
  mutable std::mutex mutex_;
  Path current_;
  ne::netlink::Watcher watcher_;
};

}  // namespace vorn::nw
