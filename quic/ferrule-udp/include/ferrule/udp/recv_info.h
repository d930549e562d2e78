// What a receive call learned about one received message besides its bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "ferrule/proto/ecn.h"
#include "ferrule/proto/socket_addr.h"

namespace ferrule::udp {

struct RecvInfo {
  // The sender. On a dual-stack IPv6 socket an IPv4 sender appears IPv4-mapped (::ffff:a.b.c.d).
  proto::SocketAddr addr;
  // Bytes placed at the start of the message's buffer.
  size_t len = 0;
  // Size of each datagram inside those bytes (the last may be shorter): equal to `len`
  // unless the kernel coalesced several datagrams of one sender (GRO).
  size_t stride = 0;
  // The two ECN bits of the received TOS / traffic class; absent for Not-ECT or when the
  // system reported none.
  std::optional<proto::EcnCodepoint> ecn;
  // The local address the datagram was sent to (IPv4-mapped for IPv4 traffic on a
  // dual-stack socket).
  std::optional<proto::IpAddr> dst_ip;
  std::optional<uint32_t> interface_index;

  // Datagrams in the message: `len` cut into pieces of `stride` bytes.
  size_t datagrams() const { return stride > 0 && len > stride ? (len + stride - 1) / stride : 1; }

  std::string debug_string() const;
};

// The name some callers know it by.
using RecvMeta = RecvInfo;

}  // namespace ferrule::udp
