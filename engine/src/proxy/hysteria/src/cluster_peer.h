// One member of the connection pool: a node record of the node list and the address its
// tunnel listens on. The fastest-mode target is one too.
#pragma once

#include <optional>
#include <string>

#include <vorn/proto/VornAPI.pb.h>

#include "brimlet/session.h"

namespace brimlet::hysteria {

struct ClusterPeer {
  vorn::VpnNode node;
  SocketAddr addr;

  // The node's own tunnel auth text; nothing when the record has no tunnel settings.
  std::optional<std::string> auth() const {
    if (!node.has_hysteria()) return std::nullopt;
    return node.hysteria().auth();
  }
};

// The tunnel address of a node record: its ip text with its tunnel port. Nothing for a
// record without tunnel settings, with an ip text that is no address, or with a port outside
// 1-65535 (the int32 is never cut to 16 bits).
std::optional<SocketAddr> tunnel_address(const vorn::VpnNode& node);

// Whether a node may be dialled: online, with tunnel settings and a tunnel address.
bool is_candidate(const vorn::VpnNode& node);

}  // namespace brimlet::hysteria
