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

}  // namespace brimlet
