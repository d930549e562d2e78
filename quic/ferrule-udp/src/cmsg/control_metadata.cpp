/*
 * Turns the control messages of a received message into one ControlMetadata, and writes the
 * control messages a send carries. decode_all walks each header and has decode fold it in, so a
 * later message of the same kind overwrites an earlier one. Encoder works over a caller's
 * ControlBuffer. Construct it on the msghdr, push each message, then call finish so the kernel
 * sees only the bytes written.
 */
#include "cmsg/control_metadata.h"

#include <netinet/in.h>
#include <netinet/udp.h>

#include <cstring>

#include "vorn/oslog/log.h"

namespace ferrule::udp {

void ControlMetadata::decode(const cmsghdr& cmsg) {
  const uint8_t* data = CMSG_DATA(&cmsg);
  // Payload bytes after the header. With Linux's 16-byte header, an int payload has cmsg_len 20
  // and data_len 4.
  size_t data_len = cmsg.cmsg_len - CMSG_LEN(0);
  if (cmsg.cmsg_level == IPPROTO_IP) {
    if ((cmsg.cmsg_type == IP_TOS || cmsg.cmsg_type == IP_RECVTOS) && data_len >= 1) {
      // Keeps the whole TOS byte, whose low two bits are the ECN field.
      ecn_bits = data[0];
    } else if (cmsg.cmsg_type == IP_PKTINFO && data_len >= sizeof(in_pktinfo)) {
      in_pktinfo info;
      std::memcpy(&info, data, sizeof info);
      std::array<uint8_t, 4> ip;
      std::memcpy(ip.data(), &info.ipi_addr, 4);
      dst_ip = proto::IpAddr::v4(ip);
      interface_index = static_cast<uint32_t>(info.ipi_ifindex);
    }
  } else if (cmsg.cmsg_level == IPPROTO_IPV6) {
    if (cmsg.cmsg_type == IPV6_TCLASS) {
      // An int, though some systems send a single byte.
      if (data_len == 1) {
        ecn_bits = data[0];
      } else if (data_len >= sizeof(int)) {
        int tclass;
        std::memcpy(&tclass, data, sizeof tclass);
        ecn_bits = static_cast<uint8_t>(tclass);
      }
    } else if (cmsg.cmsg_type == IPV6_PKTINFO && data_len >= sizeof(in6_pktinfo)) {
      in6_pktinfo info;
      std::memcpy(&info, data, sizeof info);
      std::array<uint8_t, 16> ip;
      std::memcpy(ip.data(), &info.ipi6_addr, 16);
      dst_ip = proto::IpAddr::v6(ip);
      interface_index = info.ipi6_ifindex;
    }
  } else if (cmsg.cmsg_level == SOL_UDP && cmsg.cmsg_type == UDP_GRO && data_len >= sizeof(int)) {
    int gso_size;
    std::memcpy(&gso_size, data, sizeof gso_size);
    // A zero or negative size leaves stride unset, so the message counts as uncoalesced.
    if (gso_size > 0) stride = static_cast<size_t>(gso_size);
  }
}

ControlMetadata ControlMetadata::decode_all(const msghdr& msg) {
  ControlMetadata meta;
  // CMSG_NXTHDR stops at a message shorter than a header or reaching past the buffer.
  for (const cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr;
       c = CMSG_NXTHDR(const_cast<msghdr*>(&msg), const_cast<cmsghdr*>(c))) {
    // A length below a bare header would make decode's size_t data_len wrap around, so the walk
    // stops instead.
    if (c->cmsg_len < CMSG_LEN(0)) break;
    meta.decode(*c);
  }
  return meta;
}

Encoder::Encoder(msghdr& msg, ControlBuffer& buffer) : msg_(msg) {
  // Zeroing first lets CMSG_NXTHDR read a zero length just past the last header written.
  std::memset(buffer.bytes, 0, sizeof buffer.bytes);
  msg_.msg_control = buffer.bytes;
  msg_.msg_controllen = sizeof buffer.bytes;
  next_ = CMSG_FIRSTHDR(&msg_);
}

bool Encoder::push(int level, int type, const void* data, size_t len) {
  if (next_ == nullptr || used_ + CMSG_SPACE(len) > kControlLen) {
    VLOG_ERROR("ferrule_udp", "No control buffer space remaining");
    return false;
  }
  next_->cmsg_level = level;
  next_->cmsg_type = type;
  next_->cmsg_len = CMSG_LEN(len);
  std::memcpy(CMSG_DATA(next_), data, len);
  // For a 4-byte int payload on Linux, CMSG_SPACE(4) is 24: 16 header bytes plus the payload
  // padded to 8.
  used_ += CMSG_SPACE(len);
  // CMSG_NXTHDR reads the length of the following header, so it must look zeroed (it is:
  // the buffer was cleared).
  next_ = CMSG_NXTHDR(&msg_, next_);
  return true;
}

void Encoder::finish() {
  msg_.msg_controllen = used_;
  // With nothing pushed, the message carries no control buffer at all.
  if (used_ == 0) msg_.msg_control = nullptr;
}

}  // namespace ferrule::udp
