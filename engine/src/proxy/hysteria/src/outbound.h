// The tunnel outbound ("hysteria_out"): TCP sessions as tunnel streams relayed to their end,
// UDP sessions as stream associations, UDP to port 443 only for public DNS services.
#pragma once

#include <memory>
#include <string>

#include "brimlet/outbound.h"

namespace brimlet::hysteria {

class HysteriaClient;

class HysteriaOutbound final : public TunnelOutbound {
 public:
  HysteriaOutbound(std::string tag, std::shared_ptr<HysteriaClient> client)
      : TunnelOutbound(std::move(tag)), client_(std::move(client)) {}

  asio::awaitable<IoResult<StreamOutcome>> handle_stream(Session session, ProxyStream& inbound,
                                                         std::shared_ptr<DnsClient> dns) override;
  // Refuses UDP to port 443 ("UDP port 443 is not allowed", permission denied) unless the
  // destination is a public DNS service or contains the exempt host.
  asio::awaitable<IoResult<DatagramOutcome>> handle_datagram(
      Session session, std::shared_ptr<DnsClient> dns) override;

 private:
  std::shared_ptr<HysteriaClient> client_;
};

}  // namespace brimlet::hysteria
