#include "tun_offload.h"

#include <netinet/in.h>

#include "vorn/inet_checksum.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace vorn::ne {

namespace {

// The virtio_net_hdr fields this code uses (linux/virtio_net.h); UDP_L4 is newer than the
// headers of some distributions.
constexpr std::uint8_t kNeedsCsum = 1;
constexpr std::uint8_t kGsoNone = 0;
constexpr std::uint8_t kGsoTcp4 = 1;
constexpr std::uint8_t kGsoTcp6 = 4;
constexpr std::uint8_t kGsoUdpL4 = 5;
constexpr std::uint8_t kGsoEcn = 0x80;

constexpr std::uint8_t kTcpFin = 0x01, kTcpSyn = 0x02, kTcpRst = 0x04, kTcpPsh = 0x08, kTcpUrg = 0x20,
                       kTcpCwr = 0x80;

std::uint16_t load16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t load32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}
void store16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void store32(std::uint8_t* p, std::uint32_t v) {
  store16(p, static_cast<std::uint16_t>(v >> 16));
  store16(p + 2, static_cast<std::uint16_t>(v));
}

// Where the headers of an IP packet end. `l4_len` is 0 for a packet that is neither TCP nor
// UDP straight after the IP header (IPv6 extension headers, IPv4 fragments, other protocols).
struct Layout {
  int version = 0;
  std::size_t ip_len = 0;
  std::uint8_t protocol = 0;
  std::size_t l4_len = 0;
  std::size_t headers() const { return ip_len + l4_len; }
};

bool parse_layout(std::span<const std::uint8_t> p, Layout& l) {
  if (p.empty()) return false;
  l.version = p[0] >> 4;
  if (l.version == 4) {
    if (p.size() < 20) return false;
    l.ip_len = static_cast<std::size_t>(p[0] & 0x0f) * 4;
    if (l.ip_len < 20 || l.ip_len > p.size()) return false;
    l.protocol = p[9];
    if ((load16(&p[6]) & 0x3fff) != 0) return true;  // a fragment: its ports are not here
  } else if (l.version == 6) {
    if (p.size() < 40) return false;
    l.ip_len = 40;
    l.protocol = p[6];
  } else {
    return false;
  }
  if (l.protocol == IPPROTO_TCP) {
    if (p.size() < l.ip_len + 20) return false;
    const std::size_t len = static_cast<std::size_t>(p[l.ip_len + 12] >> 4) * 4;
    if (len < 20 || l.ip_len + len > p.size()) return false;
    l.l4_len = len;
  } else if (l.protocol == IPPROTO_UDP) {
    if (p.size() < l.ip_len + 8) return false;
    l.l4_len = 8;
  }
  return true;
}

std::uint32_t pseudo_header_sum(std::span<const std::uint8_t> p, const Layout& l, std::size_t l4_bytes) {
  std::uint32_t sum = l.version == 4 ? checksum_add(0, p.subspan(12, 8)) : checksum_add(0, p.subspan(8, 32));
  sum += l.protocol;
  sum += static_cast<std::uint32_t>(l4_bytes >> 16) + static_cast<std::uint32_t>(l4_bytes & 0xffff);
  return sum;
}

std::size_t checksum_field(const Layout& l) { return l.ip_len + (l.protocol == IPPROTO_TCP ? 16 : 6); }

// Computes the TCP or UDP checksum of `p` over its whole length.
void fill_l4_checksum(std::span<std::uint8_t> p, const Layout& l) {
  std::uint8_t* field = &p[checksum_field(l)];
  store16(field, 0);
  const std::size_t l4_bytes = p.size() - l.ip_len;
  std::uint16_t c = static_cast<std::uint16_t>(
      ~checksum_fold(checksum_add(pseudo_header_sum(p, l, l4_bytes), p.subspan(l.ip_len))));
  if (c == 0 && l.protocol == IPPROTO_UDP) c = 0xffff;  // zero means "no checksum" in UDP
  store16(field, c);
}

void fill_ipv4_checksum(std::span<std::uint8_t> p, const Layout& l) {
  store16(&p[10], 0);
  store16(&p[10], static_cast<std::uint16_t>(~checksum_fold(checksum_add(0, p.first(l.ip_len)))));
}

Packet take_packet(const PacketSource& take) { return take ? take() : Packet{}; }

// A packet whose checksum the kernel left to us: TCP and UDP get theirs computed over the
// whole packet; anything else is completed where the header says, from the partial sum the
// kernel stored in the field.
bool complete_checksum(std::span<std::uint8_t> p, const VirtioHeader& h) {
  Layout l;
  if (!parse_layout(p, l)) return false;
  if (l.l4_len != 0) {
    fill_l4_checksum(p, l);
    return true;
  }
  const std::size_t field = static_cast<std::size_t>(h.csum_start) + h.csum_offset;
  if (h.csum_start >= p.size() || field + 2 > p.size()) return false;
  store16(&p[field], static_cast<std::uint16_t>(~checksum_fold(checksum_add(0, p.subspan(h.csum_start)))));
  return true;
}

}  // namespace

VirtioHeader VirtioHeader::parse(std::span<const std::uint8_t, kVirtioHeaderSize> b) {
  VirtioHeader h;
  h.flags = b[0];
  h.gso_type = b[1];
  std::memcpy(&h.hdr_len, &b[2], 2);
  std::memcpy(&h.gso_size, &b[4], 2);
  std::memcpy(&h.csum_start, &b[6], 2);
  std::memcpy(&h.csum_offset, &b[8], 2);
  return h;
}

void VirtioHeader::write(std::span<std::uint8_t, kVirtioHeaderSize> b) const {
  b[0] = flags;
  b[1] = gso_type;
  std::memcpy(&b[2], &hdr_len, 2);
  std::memcpy(&b[4], &gso_size, 2);
  std::memcpy(&b[6], &csum_start, 2);
  std::memcpy(&b[8], &csum_offset, 2);
}

std::uint32_t checksum_add(std::uint32_t sum, std::span<const std::uint8_t> bytes) {
  // The folded sum of host-order words is the byte swap of the network-order sum (RFC 1071).
  auto host = vorn_ones_sum(bytes.data(), bytes.size());
  if constexpr (std::endian::native == std::endian::little) host = static_cast<std::uint16_t>(host << 8 | host >> 8);
  return sum + host;
}

std::uint16_t checksum_fold(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

bool split_offloaded(std::span<const std::uint8_t> frame, std::vector<Packet>& out, const PacketSource& take) {
  if (frame.size() <= kVirtioHeaderSize) return false;
  const VirtioHeader h = VirtioHeader::parse(frame.first<kVirtioHeaderSize>());
  const std::span<const std::uint8_t> p = frame.subspan(kVirtioHeaderSize);
  const std::uint8_t gso = h.gso_type & ~kGsoEcn;

  if (gso == kGsoNone) {
    Packet packet = take_packet(take);
    packet.assign(p.begin(), p.end());
    if ((h.flags & kNeedsCsum) && !complete_checksum(packet, h)) return false;
    out.push_back(std::move(packet));
    return true;
  }

  Layout l;
  if (!parse_layout(p, l) || l.l4_len == 0 || h.gso_size == 0) return false;
  const bool tcp = l.protocol == IPPROTO_TCP;
  if (!(gso == kGsoTcp4 && tcp && l.version == 4) && !(gso == kGsoTcp6 && tcp && l.version == 6) &&
      !(gso == kGsoUdpL4 && !tcp)) {
    return false;  // UFO (IP fragments) is never enabled, and a type that does not match its packet is broken
  }
  const std::size_t hl = l.headers();
  const std::span<const std::uint8_t> payload = p.subspan(hl);
  const std::size_t segments = std::max<std::size_t>(1, (payload.size() + h.gso_size - 1) / h.gso_size);
  const std::uint16_t id = l.version == 4 ? load16(&p[4]) : 0;
  const std::uint32_t seq = tcp ? load32(&p[l.ip_len + 4]) : 0;

  for (std::size_t i = 0; i < segments; ++i) {
    const std::size_t offset = i * h.gso_size;
    const std::size_t len = std::min<std::size_t>(h.gso_size, payload.size() - offset);
    const bool last = i + 1 == segments;
    Packet packet = take_packet(take);
    packet.resize(hl + len);
    std::memcpy(packet.data(), p.data(), hl);
    std::memcpy(packet.data() + hl, payload.data() + offset, len);
    std::uint8_t* ip = packet.data();
    if (l.version == 4) {
      store16(ip + 2, static_cast<std::uint16_t>(hl + len));
      store16(ip + 4, static_cast<std::uint16_t>(id + i));
      fill_ipv4_checksum(packet, l);
    } else {
      store16(ip + 4, static_cast<std::uint16_t>(l.l4_len + len));
    }
    std::uint8_t* l4 = ip + l.ip_len;
    if (tcp) {
      store32(l4 + 4, static_cast<std::uint32_t>(seq + offset));
      // The flags that end a burst belong to its last segment; a congestion window reduction
      // is announced once, by the first.
      if (!last) l4[13] &= static_cast<std::uint8_t>(~(kTcpFin | kTcpPsh));
      if (i != 0) l4[13] &= static_cast<std::uint8_t>(~kTcpCwr);
    } else {
      store16(l4 + 4, static_cast<std::uint16_t>(8 + len));
    }
    fill_l4_checksum(packet, l);
    out.push_back(std::move(packet));
  }
  return true;
}

namespace {

// A TCP segment that may be part of a merged write: no connection control flags, no urgent
// data, no congestion signal to keep on its own, and some payload.
bool mergeable(std::span<const std::uint8_t> p, Layout& l) {
  if (!parse_layout(p, l) || l.protocol != IPPROTO_TCP || l.l4_len == 0) return false;
  if (p[l.ip_len + 13] & (kTcpFin | kTcpSyn | kTcpRst | kTcpUrg | kTcpCwr)) return false;
  return p.size() > l.headers();
}

// The headers with every field that differs between segments of one burst cleared: total
// length, identifier and header checksum (IPv4), payload length (IPv6), sequence number, PSH
// and checksum (TCP).
void burst_key(std::span<const std::uint8_t> p, const Layout& l, std::array<std::uint8_t, 120>& key) {
  std::memcpy(key.data(), p.data(), l.headers());
  std::uint8_t* ip = key.data();
  if (l.version == 4) {
    store16(ip + 2, 0);
    store16(ip + 4, 0);
    store16(ip + 10, 0);
  } else {
    store16(ip + 4, 0);
  }
  std::uint8_t* tcp = ip + l.ip_len;
  store32(tcp + 4, 0);
  tcp[13] &= static_cast<std::uint8_t>(~kTcpPsh);
  store16(tcp + 16, 0);
}

}  // namespace

void plan_writes(std::span<const Packet> packets, std::vector<DeviceWrite>& out) {
  std::array<std::uint8_t, 120> first_key{}, key{};
  for (std::size_t i = 0; i < packets.size();) {
    DeviceWrite w;
    w.first = i;
    Layout l;
    std::size_t end = i + 1;
    if (mergeable(packets[i], l)) {
      const std::size_t hl = l.headers();
      const std::size_t gso_size = packets[i].size() - hl;
      std::size_t total = packets[i].size();
      burst_key(packets[i], l, first_key);
      for (std::size_t prev = i; end < packets.size(); prev = end++) {
        const Packet& before = packets[prev];
        const Packet& next = packets[end];
        Layout nl;
        if (before[l.ip_len + 13] & kTcpPsh) break;  // a push ends the burst
        if (before.size() - hl != gso_size || !mergeable(next, nl) || nl.headers() != hl) break;
        if (next.size() - hl > gso_size || total + next.size() - hl > 0xffff) break;
        if (load32(&next[nl.ip_len + 4]) != load32(&before[l.ip_len + 4]) + gso_size) break;
        burst_key(next, nl, key);
        if (std::memcmp(key.data(), first_key.data(), hl) != 0) break;
        total += next.size() - hl;
      }
      if (end - i > 1) {
        const Packet& last = packets[end - 1];
        w.count = end - i;
        w.header_size = hl;
        w.head_size = kVirtioHeaderSize + hl;
        VirtioHeader vh;
        vh.flags = kNeedsCsum;
        vh.gso_type = l.version == 4 ? kGsoTcp4 : kGsoTcp6;
        vh.hdr_len = static_cast<std::uint16_t>(hl);
        vh.gso_size = static_cast<std::uint16_t>(gso_size);
        vh.csum_start = static_cast<std::uint16_t>(l.ip_len);
        vh.csum_offset = 16;
        vh.write(std::span<std::uint8_t, kVirtioHeaderSize>(w.head.data(), kVirtioHeaderSize));
        std::uint8_t* ip = w.head.data() + kVirtioHeaderSize;
        std::memcpy(ip, packets[i].data(), hl);
        const std::span<std::uint8_t> headers(ip, hl);
        if (l.version == 4) {
          store16(ip + 2, static_cast<std::uint16_t>(total));
          fill_ipv4_checksum(headers, l);
        } else {
          store16(ip + 4, static_cast<std::uint16_t>(total - l.ip_len));
        }
        std::uint8_t* tcp = ip + l.ip_len;
        tcp[13] = static_cast<std::uint8_t>((tcp[13] & ~kTcpPsh) | (last[l.ip_len + 13] & kTcpPsh));
        // The kernel finishes the checksum of each segment it makes from the pseudo-header sum.
        store16(tcp + 16, checksum_fold(pseudo_header_sum(headers, l, total - l.ip_len)));
      }
    }
    out.push_back(w);
    i += w.count;
  }
}

std::size_t gather(const DeviceWrite& write, std::span<const Packet> packets, iovec* iov) {
  iov[0] = {const_cast<std::uint8_t*>(write.head.data()), write.head_size};
  for (std::size_t k = 0; k < write.count; ++k) {
    const Packet& p = packets[write.first + k];
    iov[k + 1] = {const_cast<std::uint8_t*>(p.data()) + write.header_size, p.size() - write.header_size};
  }
  return write.count + 1;
}

}  // namespace vorn::ne
