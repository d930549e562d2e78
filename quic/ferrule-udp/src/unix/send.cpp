// Sending: one GSO sendmsg or one sendmmsg batch on the fast datapath, one sendmsg with ECN
// and source-address control messages on the slow one.
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "cmsg/control_metadata.h"
#include "cmsg/sockaddr.h"
#include "ecn_text.h"
#include "ferrule/udp/udp_socket_state.h"
#include "vorn/oslog/log.h"

namespace ferrule::udp {

namespace {

uint8_t ecn_bits(const UdpTransmit& t) { return t.ecn ? static_cast<uint8_t>(*t.ecn) : 0; }

// A message of the one buffer `iov` to `dst`, without control data; both must outlive it.
msghdr message_to(RawSockaddr& dst, iovec& iov) {
  msghdr hdr{};
  hdr.msg_name = dst.ptr();
  hdr.msg_namelen = dst.len;
  hdr.msg_iov = &iov;
  hdr.msg_iovlen = 1;
  return hdr;
}

}  // namespace

vorn::Result<size_t, IoError> UdpSocketState::send(const UdpTransmit& transmit) {
  if (transmit.segment_size && *transmit.segment_size == 0) {
    // A caller's mistake, not the network's: report it instead of stopping the process.
    VLOG_ERROR("ferrule_udp", "chunk size must be non-zero");
    return vorn::err(IoError::from_errno(EINVAL));
  }
  return datapath_ == AppleDatapath::Fast ? send_fast(transmit) : send_slow(transmit);
}

vorn::Result<size_t, IoError> UdpSocketState::send_fast(const UdpTransmit& transmit) {
  size_t n = std::min(transmit.num_datagrams(), kBatchSize);
  if (n > 1 && gso_enabled()) {
    auto r = send_gso(transmit);
    if (r || r.error().is_would_block()) return r;
    int code = r.error().raw_os_error();
    if (code == EIO) {
      // The route's device cannot segment (no checksum offload): the kernel will refuse
      // every GSO send on this socket, so stop asking.
      gso_enabled_.store(false, std::memory_order_relaxed);
      VLOG_INFO("ferrule_udp", "UDP GSO refused ({}), sending datagrams one by one", r.error());
    } else if (code != EINVAL && code != EMSGSIZE) {
      note_send_error(r.error(), transmit);
      return n;
    }
    // EINVAL / EMSGSIZE: this burst does not fit a GSO send (a segment above the path MTU);
    // the datagrams themselves may still go.
  }
  return send_mmsg(transmit);
}

vorn::Result<size_t, IoError> UdpSocketState::send_gso(const UdpTransmit& transmit) {
  size_t segment = transmit.segment();
  size_t n = std::min(transmit.num_datagrams(), kBatchSize);
  size_t bytes = std::min(transmit.contents.size(), n * segment);
  RawSockaddr dst = encode_socket_addr(transmit.destination, ipv6_);
  iovec iov{const_cast<uint8_t*>(transmit.contents.data()), bytes};
  msghdr hdr = message_to(dst, iov);
  ControlBuffer control;
  Encoder enc(hdr, control);
  uint16_t gso_size = static_cast<uint16_t>(segment);
  enc.push(SOL_UDP, UDP_SEGMENT, gso_size);
  enc.finish();
  for (;;) {
    if (sendmsg(fd_, &hdr, MSG_DONTWAIT) >= 0) return n;
    if (errno != EINTR) return vorn::err(IoError::last_os_error());
  }
}

vorn::Result<size_t, IoError> UdpSocketState::send_mmsg(const UdpTransmit& transmit) {
  size_t segment = transmit.segment();
  size_t n = std::min(transmit.num_datagrams(), kBatchSize);
  RawSockaddr dst = encode_socket_addr(transmit.destination, ipv6_);
  mmsghdr hdrs[kBatchSize];
  iovec iovs[kBatchSize];
  for (size_t i = 0; i < n; ++i) {
    size_t off = i * segment;
    size_t len = std::min(segment, transmit.contents.size() - off);
    iovs[i] = iovec{const_cast<uint8_t*>(transmit.contents.data()) + off, len};
    hdrs[i] = mmsghdr{};
    hdrs[i].msg_hdr = message_to(dst, iovs[i]);
  }
  // The kernel may take only the first datagrams of a batch (the socket buffer filled up,
  // or one datagram failed): go on from the first one not taken, and when the socket is full
  // report what went so the caller keeps the rest for its next try.
  size_t sent = 0;
  while (sent < n) {
    int r = sendmmsg(fd_, hdrs + sent, static_cast<unsigned>(n - sent), MSG_DONTWAIT);
    if (r > 0) {
      sent += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    IoError error = r < 0 ? IoError::last_os_error() : IoError::would_block();
    if (error.is_would_block()) {
      if (sent > 0) return sent;
      return vorn::err(error);
    }
    // The failure belongs to the first datagram not taken: it is lost (loss recovery resends
    // it) and the ones after it still go.
    note_send_error(error, transmit);
    ++sent;
  }
  return n;
}

vorn::Result<size_t, IoError> UdpSocketState::send_slow(const UdpTransmit& transmit) {
  // One datagram per call: a caller that packed several gets the first one sent and keeps
  // the rest, rather than all of them glued into one datagram.
  size_t bytes = std::min(transmit.contents.size(), transmit.segment());
  RawSockaddr dst = encode_socket_addr(transmit.destination, ipv6_);
  iovec iov{const_cast<uint8_t*>(transmit.contents.data()), bytes};
  bool dst_v6 = !transmit.destination.is_v4() && !is_v4_mapped(transmit.destination);

  for (;;) {
    msghdr hdr = message_to(dst, iov);
    ControlBuffer control;
    Encoder enc(hdr, control);
    int ecn = ecn_bits(transmit);
    bool with_tos = false;
    if (dst_v6) {
      enc.push(IPPROTO_IPV6, IPV6_TCLASS, ecn);
    } else if (!sendmsg_einval()) {
      enc.push(IPPROTO_IP, IP_TOS, ecn);
      with_tos = true;
    }
    if (transmit.src_ip) {
      if (!ipv6_ && transmit.src_ip->is_v4()) {
        in_pktinfo info{};
        std::memcpy(&info.ipi_spec_dst, transmit.src_ip->bytes().data(), 4);
        enc.push(IPPROTO_IP, IP_PKTINFO, info);
      } else if (ipv6_) {
        in6_pktinfo info{};
        std::memcpy(&info.ipi6_addr, to_v6_mapped(*transmit.src_ip).bytes().data(), 16);
        enc.push(IPPROTO_IPV6, IPV6_PKTINFO, info);
      }
    }
    enc.finish();

    if (sendmsg(fd_, &hdr, MSG_DONTWAIT) >= 0) return size_t{1};
    if (errno == EINTR) continue;
    IoError error = IoError::last_os_error();
    if (error.raw_os_error() == EINVAL && with_tos) {
      // Some kernels refuse IP_TOS on IPv6 sockets sending to IPv4-mapped peers; send
      // unmarked from now on.
      sendmsg_einval_.store(true, std::memory_order_relaxed);
      VLOG_DEBUG("ferrule_udp", "sendmsg refused IP_TOS (EINVAL), sending without it");
      continue;
    }
    if (error.is_would_block()) return vorn::err(error);
    note_send_error(error, transmit);
    return size_t{1};
  }
}

void UdpSocketState::note_send_error(const IoError& error, const UdpTransmit& transmit) {
  // A probe larger than the path allows; the MTU search learns from its loss.
  if (error.raw_os_error() == EMSGSIZE) return;
  auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(log_mu_);
    if (now - last_send_error_ <= settings_.send_error_log_interval) return;
    last_send_error_ = now;
  }
  VLOG_WARN("ferrule_udp",
            "sendmsg error: {:?}, Transmit: {{ destination: {:?}, src_ip: {}, ecn: {}, len: {}, "
            "segment_size: {} }}",
            error, transmit.destination.to_string(), optional_debug(transmit.src_ip),
            ecn_debug(transmit.ecn), transmit.contents.size(), optional_debug(transmit.segment_size));
}

}  // namespace ferrule::udp
