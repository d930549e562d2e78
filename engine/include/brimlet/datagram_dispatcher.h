// The dispatcher's datagram path as its users see it: the UDP session table opens one
// association per session through it, and the DNS client sends its queries through it so that
// the routing rules decide where they go. The dispatcher implements it.
#pragma once

#include <asio/awaitable.hpp>
#include <string>

#include "brimlet/io_error.h"
#include "brimlet/proxy/mod.h"
#include "brimlet/session.h"

namespace brimlet {

struct DispatchedDatagram {
  std::string outbound_tag;      // the tag the route decision picked
  OutboundDatagramPtr datagram;  // the association, not yet split
  std::string detail;            // the outbound's detail text (node name for the tunnel)
};

class DatagramDispatcher {
 public:
  virtual ~DatagramDispatcher() = default;
  // Routes `session` and opens the chosen outbound's association.
  virtual asio::awaitable<IoResult<DispatchedDatagram>> dispatch_datagram(Session session) = 0;
};

}  // namespace brimlet
