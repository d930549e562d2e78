/*
 * Registers a factory that builds the tunnel client from the engine's tunnel settings, server
 * address and executor, copying the captured client settings into each build.
 */
#include "brimlet/proxy/hysteria/install_tunnel_client.h"

#include "hysteria_client.h"

namespace brimlet::hysteria {

void install_tunnel_client(TunnelClientSettings settings) {
  set_tunnel_client_factory(
      [settings = std::move(settings)](const TunnelSettings& config, const asio::ip::address& server,
                                       const asio::any_io_executor& ex)
          -> vorn::Result<std::shared_ptr<TunnelClient>, std::string> {
        auto client = HysteriaClient::create(config, server, ex, settings);
        // A failed create passes its error text through unchanged.
        if (!client) return vorn::err(std::move(client).error());
        return std::shared_ptr<TunnelClient>(std::move(*client));
      });
}

}  // namespace brimlet::hysteria
