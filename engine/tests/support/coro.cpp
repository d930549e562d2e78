/*
 * Creates loopback UDP sockets for coroutine tests, bound to kernel-chosen ports.
 */
#include "support/coro.h"

namespace brimlet::testing {

asio::ip::udp::socket loopback_udp(const asio::any_io_executor& ex) {
  return asio::ip::udp::socket(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
}

}  // namespace brimlet::testing
