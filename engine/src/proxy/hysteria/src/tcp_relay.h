// The relay of one TCP session over its tunnel stream: the application's bytes go up as
// owned chunks, the node's chunks come down as they arrive. When one direction has finished,
// its writer is closed (FIN on the QUIC stream, or the application's write side shut down)
// and the other direction gets its half-close timeout; when that passes, it is cut off and
// its writer closed the same way. The first stream error ends the relay.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>

#include "brimlet/io_error.h"
#include "brimlet/proxy/mod.h"
#include "brimlet/relay.h"
#include "ferrule/recv_stream.h"
#include "ferrule/send_stream.h"

namespace brimlet::hysteria {

// Reads of the application stream go into buffers of this size.
inline constexpr std::size_t kRelayChunk = 65'536;

// Up is the application to the node.
asio::awaitable<IoResult<CopyTotals>> zero_copy_bidirectional_relay(
    ProxyStream& local, ferrule::SendStream& send, ferrule::RecvStream& recv,
    std::chrono::steady_clock::duration uplink_timeout,
    std::chrono::steady_clock::duration downlink_timeout);

}  // namespace brimlet::hysteria
