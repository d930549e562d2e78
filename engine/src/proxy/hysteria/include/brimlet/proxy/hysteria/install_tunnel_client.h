// Plugs the tunnel client into the engine: every later engine start builds its "hysteria"
// outbound with this client. Called by the packet-tunnel provider before it starts the engine,
// and by tests; nothing registers it by itself.
//
//   brimlet::hysteria::install_tunnel_client({});   // the field settings
#pragma once

#include "brimlet/proxy/hysteria/tunnel_client_settings.h"

namespace brimlet::hysteria {

void install_tunnel_client(TunnelClientSettings settings = {});

}  // namespace brimlet::hysteria
