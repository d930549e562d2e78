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

}  // namespace brimlet::hysteria
