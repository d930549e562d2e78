// The link's own address lookup: one A query to the configured resolver over UDP (the
// service does not use the system's resolver).
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <string>

#include "link/link_error.h"
#include "vorn/result.h"

namespace vorn::api {

struct LookupSettings {
  asio::ip::udp::endpoint resolver;
  std::chrono::milliseconds timeout{5000};
};

// The first IPv4 address of `host`'s A records. Only a datagram from the resolver's address
// and port, with the query's id and the response bit, counts as the answer; anything else
// is skipped while the time limit runs.
asio::awaitable<Result<asio::ip::address_v4, LinkError>> resolve_dns_via_udp(std::string host,
                                                                            LookupSettings settings);

}  // namespace vorn::api
