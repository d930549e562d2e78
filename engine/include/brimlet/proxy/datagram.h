// The direct outbound's two UDP associations: the plain one (`StdOutboundDatagram`) for IP
// destinations, and the one opened for a domain destination
// (`DomainAssociatedOutboundDatagram`), which resolves domain targets on every send.
//
// Both sit on an unconnected UDP socket that the direct outbound created, bound and
// registered with the runtime; the halves share it and it closes when both are gone. The
// halves run on the engine's single-threaded runtime (one socket, one thread).
#pragma once

#include <asio/ip/udp.hpp>
#include <memory>

#include "brimlet/proxy/mod.h"
#include "brimlet/session.h"

namespace brimlet {

class DnsClient;

// An IPv6 sender of the form ::a.b.c.d or ::ffff:a.b.c.d as the IPv4 address a.b.c.d with
// the same port; every other address unchanged.
SocketAddr unmap_ipv4(const SocketAddr& addr);

class StdOutboundDatagram final : public OutboundDatagram {
 public:
  explicit StdOutboundDatagram(asio::ip::udp::socket socket) : socket_(std::move(socket)) {}
  DatagramHalves split() override;

 private:
  asio::ip::udp::socket socket_;
};

// Replies are reported as coming from the flow's domain and port, so that the application
// sees the name it asked for, when they come from an address that the flow's domain resolved
// to for this association; a reply from anywhere else is reported with its real sender.
class DomainAssociatedOutboundDatagram final : public OutboundDatagram {
 public:
  // `source`: the session's source (only its family is used, to pick the address family of
  // resolved targets). `destination`: the session's Domain destination.
  DomainAssociatedOutboundDatagram(asio::ip::udp::socket socket, SocketAddr source,
                                   SocksAddr destination, std::shared_ptr<DnsClient> resolver)
      : socket_(std::move(socket)),
        source_(std::move(source)),
        destination_(std::move(destination)),
        resolver_(std::move(resolver)) {}
  DatagramHalves split() override;

 private:
  asio::ip::udp::socket socket_;
  SocketAddr source_;
  SocksAddr destination_;
  std::shared_ptr<DnsClient> resolver_;
};

}  // namespace brimlet
