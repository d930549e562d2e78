// The operating system's host-name resolver, for direct lookups. It blocks: run it on the
// runtime's blocking pool, never on the engine thread.
#pragma once

#include <asio/ip/address.hpp>
#include <functional>
#include <string>
#include <vector>

#include "vorn/result.h"

namespace brimlet {

// Host name to addresses in the resolver's order, or the resolver's reason.
using SystemResolver =
    std::function<vorn::Result<std::vector<asio::ip::address>, std::string>(const std::string&)>;

// getaddrinfo(host, "0") for stream sockets of any family.
vorn::Result<std::vector<asio::ip::address>, std::string> resolve_with_system(
    const std::string& host);

// The resolver of direct lookups for every DNS client built from now on whose settings name
// none; an empty one restores resolve_with_system. A process whose own resolver
// configuration points into the tunnel (the packet-tunnel provider) installs one that asks
// the name servers outside it, before the engine starts.
void set_system_resolver(SystemResolver resolver);
SystemResolver installed_system_resolver();

}  // namespace brimlet
