// The provider's own host-name lookups (the engine's direct lookups). Once the tunnel's
// settings are in force the system's resolver configuration names the tunnel's DNS servers,
// whose queries the engine's fake DNS answers with pool addresses: the provider's own
// lookups must not meet them. So it asks the name servers that were in force before the
// tunnel, read at its start, over sockets marked to bypass the tunnel's routes.
//
//   auto servers = name_servers_in_force();      // a start without them fails with the reason
//   PreTunnelResolver resolver({.servers = *servers, .mark = 0x766e});
//   brimlet::set_system_resolver(resolver);     // before the engine starts
#pragma once

#include <asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/result.h"

namespace vorn::tunnel_provider {

// The "nameserver" addresses of a resolv.conf text, in order (at most three, as the system's
// resolver uses them); lines that name no IP literal are skipped.
std::vector<asio::ip::address> name_servers_of(std::string_view resolv_conf);

// The name servers of `resolv_conf`; when it names only systemd-resolved's local stub and
// resolved's own list of upstream servers exists, those instead (the stub would hand the
// queries to the tunnel's servers). A file that is missing names none. Each is read as a
// regular file (a symlink followed only to one) of at most kResolvConfMaxSize bytes, without
// waiting on it; anything else fails with the reason.
Result<std::vector<asio::ip::address>, std::string> name_servers_in_force(
    const std::filesystem::path& resolv_conf = "/etc/resolv.conf",
    const std::filesystem::path& resolved_upstream = "/run/systemd/resolve/resolv.conf");

struct PreTunnelResolverSettings {
  std::vector<asio::ip::address> servers;
  std::uint16_t port = 53;
  // One try's wait for the answer, and the rounds over all servers.
  std::chrono::milliseconds timeout{5000};
  int attempts = 2;
  // The socket mark that sends the queries by the main routing table.
  std::uint32_t mark = 0;
};

class PreTunnelResolver {
 public:
  explicit PreTunnelResolver(PreTunnelResolverSettings settings) : settings_(std::move(settings)) {}

  // The IPv4 addresses of `host`'s A records. Blocks (the engine runs it on its blocking
  // pool). Fails with "no name servers", the server's answer code ("NXDOMAIN"), "no
  // address" or "timed out".
  Result<std::vector<asio::ip::address>, std::string> operator()(const std::string& host) const;

  const PreTunnelResolverSettings& settings() const { return settings_; }

 private:
  PreTunnelResolverSettings settings_;
};

}  // namespace vorn::tunnel_provider
