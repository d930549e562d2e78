// Helpers for the engine's coroutine tests.
#pragma once

#include <asio/ip/udp.hpp>

#include "vorn/async/testing/run.h"

namespace brimlet::testing {

using vorn::async::testing::run;

// An unconnected UDP socket bound to 127.0.0.1 on an ephemeral port.
asio::ip::udp::socket loopback_udp(const asio::any_io_executor& ex);

}  // namespace brimlet::testing
