// Every timing and address of the API-server link, with the real values; tests shrink them.
#pragma once

#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>

namespace vorn::api {

struct LinkSettings {
  using ms = std::chrono::milliseconds;

  // After the n-th failed attempt in a row the next one waits min(unit << (1 + min(n, 5)), cap):
  // 4, 8, 10, 10, ... seconds.
  ms backoff_unit{1000};
  ms backoff_cap{10000};
  // A connection that ends sooner than this after its handshake counts as a failed attempt;
  // the failure count returns to 0 only once a connection has lived this long.
  ms stable_period{10000};

  // The address lookup: the resolver asked (the service does not use the system's) and how
  // long its answer may take.
  asio::ip::udp::endpoint resolver{asio::ip::make_address_v4("8.8.8.8"), 53};
  ms dns_timeout{5000};

  ms handshake_timeout{10000};
  // How long a request waits for a connection when there is none.
  ms acquire_timeout{5000};
  // The whole of one request, answer included.
  ms request_timeout{300000};
  // Period of the connection monitor's "still alive" line.
  ms monitor_interval{20000};

  // The link's transport profile.
  ms idle_timeout{8000};
  ms keep_alive{3000};
  ms initial_rtt{150};
  std::uint64_t max_streams = 100;  // streams the server may open, each direction
  std::uint64_t window = 2'097'152;  // stream and connection receive windows, send window
  std::uint64_t bbr_initial_window = 240'000;

  // The link's backoff after `failures` failed attempts in a row.
  ms backoff(std::uint32_t failures) const {
    const std::uint32_t shift = 1 + (failures < 5 ? failures : 5);
    const ms delay = backoff_unit * (1LL << shift);
    return delay < backoff_cap ? delay : backoff_cap;
  }
};

}  // namespace vorn::api
