// Between the engine's socket addresses (Asio) and the QUIC transport's.
#pragma once

#include "brimlet/session.h"
#include "ferrule/proto/socket_addr.h"

namespace brimlet::hysteria {

ferrule::proto::SocketAddr to_quic(const SocketAddr& a);
SocketAddr from_quic(const ferrule::proto::SocketAddr& a);

// The unspecified address of `a`'s family, port 0: where a link's socket is bound.
ferrule::proto::SocketAddr unspecified_like(const SocketAddr& a);

}  // namespace brimlet::hysteria
