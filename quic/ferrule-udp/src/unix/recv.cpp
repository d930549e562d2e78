// Receiving: recvmmsg on the fast datapath, recvmsg on the slow one, each message described
// by its control messages.
#include <sys/socket.h>

#include <algorithm>

#include "cmsg/control_metadata.h"
#include "cmsg/sockaddr.h"
#include "ferrule/udp/udp_socket_state.h"

namespace ferrule::udp {

namespace {

// Fills `info` for a message of `len` bytes; fails only on a sender of an unknown family.
vorn::Result<void, IoError> describe(const msghdr& hdr, const sockaddr_storage& name, size_t len,
                                     bool socket_is_v6, RecvInfo& info) {
  auto meta = ControlMetadata::decode_all(hdr);
  auto addr = decode_socket_addr(name);
  // An unknown sender family fails here, before any field of info is written.
  if (!addr) return vorn::err(addr.error());
  info.addr = *addr;
  info.len = len;
  // With no stride in the control data the stride equals the length, so the message reads as one
  // datagram.
  info.stride = meta.stride.value_or(len);
  info.ecn = proto::ecn_from_bits(meta.ecn_bits);
  info.dst_ip = meta.dst_ip;
  // IPv4 traffic on a dual-stack socket: report the destination in the sender's form.
  if (socket_is_v6 && info.dst_ip) info.dst_ip = to_v6_mapped(*info.dst_ip);
  info.interface_index = meta.interface_index;
  return {};
}

}  // namespace

vorn::Result<size_t, IoError> UdpSocketState::recv(std::span<const std::span<uint8_t>> bufs,
                                                   std::span<RecvInfo> infos) {
  // Both spans need an entry, since recv_slow indexes the first of each unchecked.
  if (bufs.empty() || infos.empty()) return vorn::err(IoError::from_errno(EINVAL));
  auto r = datapath_ == AppleDatapath::Fast ? recv_fast(bufs, infos) : recv_slow(bufs[0], infos[0]);
  if (r) {
    // Any successful receive resets recv_errors_in_row_ to zero.
    recv_errors_in_row_.store(0, std::memory_order_relaxed);
  } else if (!r.error().is_would_block() &&
             recv_error_action(r.error()) == RecvErrorAction::kDiscard) {
    // Only discardable errors other than would-block are recorded; every error, recorded or not,
    // is still returned to the caller.
    note_recv_error(r.error());
  }
  return r;
}

vorn::Result<size_t, IoError> UdpSocketState::recv_fast(std::span<const std::span<uint8_t>> bufs,
                                                        std::span<RecvInfo> infos) {
  // Capped at kBatchSize because the header, iovec, name and control arrays below have that fixed
  // size.
  size_t count = std::min({bufs.size(), infos.size(), kBatchSize});
  mmsghdr hdrs[kBatchSize];
  iovec iovs[kBatchSize];
  sockaddr_storage names[kBatchSize];
  ControlBuffer controls[kBatchSize];
  for (size_t i = 0; i < count; ++i) {
    iovs[i] = iovec{bufs[i].data(), bufs[i].size()};
    // Each header is zeroed and given its own name, buffer and control storage, so message i lands
    // in bufs[i] and is described into infos[i].
    hdrs[i] = mmsghdr{};
    hdrs[i].msg_hdr.msg_name = &names[i];
    hdrs[i].msg_hdr.msg_namelen = sizeof names[i];
    hdrs[i].msg_hdr.msg_iov = &iovs[i];
    hdrs[i].msg_hdr.msg_iovlen = 1;
    hdrs[i].msg_hdr.msg_control = controls[i].bytes;
    hdrs[i].msg_hdr.msg_controllen = sizeof controls[i].bytes;
  }
  int n;
  do {
    n = recvmmsg(fd_, hdrs, static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return vorn::err(IoError::last_os_error());
  // Only the n received messages are described; a failing describe returns an error even though
  // earlier entries of infos are already filled.
  for (int i = 0; i < n; ++i) {
    auto d = describe(hdrs[i].msg_hdr, names[i], hdrs[i].msg_len, ipv6_, infos[i]);
    if (!d) return vorn::err(d.error());
  }
  return static_cast<size_t>(n);
}

vorn::Result<size_t, IoError> UdpSocketState::recv_slow(std::span<uint8_t> buf, RecvInfo& info) {
  // Loops only to retry after EINTR or to drop a truncated message and read the next one.
  for (;;) {
    sockaddr_storage name{};
    ControlBuffer control;
    iovec iov{buf.data(), buf.size()};
    msghdr hdr{};
    hdr.msg_name = &name;
    hdr.msg_namelen = sizeof name;
    hdr.msg_iov = &iov;
    hdr.msg_iovlen = 1;
    hdr.msg_control = control.bytes;
    hdr.msg_controllen = sizeof control.bytes;
    ssize_t n = recvmsg(fd_, &hdr, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      return vorn::err(IoError::last_os_error());
    }
    // Longer than the buffer: what is left would not authenticate anyway.
    if (hdr.msg_flags & MSG_TRUNC) continue;
    auto d = describe(hdr, name, static_cast<size_t>(n), ipv6_, info);
    if (!d) return vorn::err(d.error());
    // The slow path delivers at most one message per call.
    return size_t{1};
  }
}

}  // namespace ferrule::udp
