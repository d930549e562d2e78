// The network path as the path monitor reports it, and how it is worked out from the
// kernel's links, addresses and routes. Pure: the monitor feeds it netlink messages.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "vorn/network_extension/rtnetlink.h"

namespace vorn::nw {

enum class PathStatus : std::uint8_t { kUnsatisfied, kSatisfied };

struct PathInterface {
  int index = 0;
  std::string name;
  std::vector<std::string> addresses;  // "address/prefix", sorted
  friend bool operator==(const PathInterface&, const PathInterface&) = default;
};

struct Path {
  PathStatus status = PathStatus::kUnsatisfied;
  std::vector<PathInterface> interfaces;  // usable interfaces, by index
  friend bool operator==(const Path&, const Path&) = default;
  // "satisfied [eth0 10.0.0.2/24]" and the like, for logs and tests.
  std::string to_string() const;
};

// What the kernel holds, as far as the path depends on it.
struct PathSnapshot {
  std::map<int, ne::netlink::LinkInfo> links;
  std::map<int, std::vector<ne::netlink::AddressInfo>> addresses;
  std::vector<ne::netlink::RouteInfo> default_routes;  // of the main table

  // Takes in one message of a dump (or an event): links, addresses and main's default routes.
  void add(const ne::netlink::Message& message);
};

// Whether an event can change the path: links and addresses always; routes only in the
// main table (our own table's routes, or any other table's, never do).
bool affects_path(const ne::netlink::Message& message);

// Usable interfaces: up and running, not loopback, not one of `ignored` (the tunnel's
// own). Satisfied: a unicast default route of the main table leaves over one of them.
Path evaluate_path(const PathSnapshot& snapshot, const std::vector<std::string>& ignored);

}  // namespace vorn::nw
