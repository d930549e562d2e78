// The QUIC client settings of the tunnel client's links: node links (HTTP/3 authentication,
// Brutal on the shared upload rate), built anew for every connect.
#pragma once

#include <memory>
#include <string>

#include "brimlet/proxy/hysteria/tunnel_client_settings.h"
#include "ferrule/proto/config.h"
#include "vorn/result.h"

namespace brimlet::hysteria {

// ALPN "h3", the given verifier, and the node transport: 8 s idle, 3 s keep-alive (both from
// the settings), 150 ms initial RTT, Brutal on BRUTAL_UPLOAD_RATE. `multi`: one of several
// pooled links, with smaller windows (512 streams, 2 MiB per stream, 6 MiB per connection
// instead of 1024, 4 MiB and 30 MiB). Fails with the crypto adapter's text.
vorn::Result<ferrule::proto::ClientConfig, std::string> build_client_config(
    bool multi, const TunnelClientSettings& settings);

// ALPN "vornvpn", the given verifier, 8 s idle and 3 s keep-alive (from the settings), 100 ms
// initial RTT, 10 bidirectional streams, BBR with a 240,000-byte initial window.
vorn::Result<ferrule::proto::ClientConfig, std::string> build_api_client_config(
    const TunnelClientSettings& settings);

// Fastest-mode probes: ALPN "h3", the given verifier, a bare handshake (idle timeout from the
// settings, no keep-alive, 100 ms initial RTT, one stream each way, 1,024-byte windows, Cubic).
vorn::Result<ferrule::proto::ClientConfig, std::string> create_probe_config(
    const TunnelClientSettings& settings);

}  // namespace brimlet::hysteria
