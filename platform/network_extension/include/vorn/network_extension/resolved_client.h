// The calls the network settings make on systemd-resolved: per-link DNS servers, domains and
// default-route flag, and the revert of all of them. An interface, so that the applier is
// tested with a double on machines without resolved.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "vorn/ip_address.h"
#include "vorn/result.h"

namespace vorn::ne {

struct ResolvedDomain {
  std::string name;           // "." for every name
  bool routing_only = false;  // route queries for it here, without using it as a search domain
  friend bool operator==(const ResolvedDomain&, const ResolvedDomain&) = default;
};

class ResolvedClient {
 public:
  virtual ~ResolvedClient() = default;
  virtual Result<void, std::string> set_link_dns(int ifindex, const std::vector<IpAddress>& servers) = 0;
  virtual Result<void, std::string> set_link_domains(int ifindex, const std::vector<ResolvedDomain>& domains) = 0;
  virtual Result<void, std::string> set_link_default_route(int ifindex, bool enabled) = 0;
  virtual Result<void, std::string> revert_link(int ifindex) = 0;
};

// The real service, through its command-line client at `resolvectl` (no shell, fixed
// argument forms).
std::unique_ptr<ResolvedClient> make_resolvectl_client(std::filesystem::path resolvectl);

}  // namespace vorn::ne
