// Crafted IP packets for driving the userspace stack without a device: builders for IPv4 and
// IPv6 TCP and UDP with correct checksums, and a parser that checks them on the way back.
#pragma once

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace brimlet::testing {

using ByteVec = std::vector<std::uint8_t>;
using tcp_ep = asio::ip::tcp::endpoint;
using udp_ep = asio::ip::udp::endpoint;

// Bit values of the TCP flags byte, which sits at offset 13 of the header. They are combined with
// `|` (for example kAck | kPsh), and Parsed::has needs every bit of such a combination to be set.
enum TcpFlags : std::uint8_t {
  kFin = 0x01,
  kSyn = 0x02,
  kRst = 0x04,
  kPsh = 0x08,
  kAck = 0x10,
};

// IP protocol numbers. They are written into IPv4 byte 9 or IPv6 byte 6, and into the checksum
// pseudo-header.
inline constexpr std::uint8_t kProtoTcp = 6;
inline constexpr std::uint8_t kProtoUdp = 17;

// Copies the characters one for one, with no terminator, so "ping" gives four bytes.
inline ByteVec to_bytes(std::string_view s) { return ByteVec(s.begin(), s.end()); }

namespace detail {

// Writes big-endian (network order) with unchecked indexing, so `b` must already hold at+2 bytes.
// For example, 0x1234 at 0 gives b[0] = 0x12 and b[1] = 0x34.
inline void put16(ByteVec& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}
// Splits the value into two 16-bit halves and writes the high half first, so 0x01020304 lands as
// 01 02 03 04.
inline void put32(ByteVec& b, std::size_t at, std::uint32_t v) {
  put16(b, at, static_cast<std::uint16_t>(v >> 16));
  put16(b, at + 2, static_cast<std::uint16_t>(v));
}
// Reads a big-endian 16-bit value. The caller guarantees that at+1 is inside the span.
inline std::uint16_t get16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}
inline std::uint32_t get32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(get16(b, at)) << 16 | get16(b, at + 2);
}

// Adds the data as 16-bit big-endian words into a 32-bit accumulator, letting carries pile up
// above bit 15. An odd final byte counts as a high byte with a zero low byte: {0x01,0x02,0x03}
// gives 0x0102 + 0x0300 = 0x0402. The `sum` argument lets the pseudo-header and the segment be
// summed as one run.
inline std::uint32_t sum_words(std::span<const std::uint8_t> b, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i + 1 < b.size(); i += 2) sum += get16(b, i);
  if (b.size() % 2) sum += static_cast<std::uint32_t>(b.back()) << 8;
  return sum;
}
// Adds the carries back into the low 16 bits until none remain, then complements. For example,
// 0x1FFFE folds to 0xFFFE + 1 = 0xFFFF, and ~ gives 0. Summing data that already contains its
// correct checksum always folds to 0, and parse relies on this.
inline std::uint16_t fold(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// Gives the 16 bytes of an IPv6 address or the 4 bytes of an IPv4 address, in network order.
inline ByteVec addr_bytes(const asio::ip::address& a) {
  if (a.is_v6()) {
    auto b = a.to_v6().to_bytes();
    return ByteVec(b.begin(), b.end());
  }
  auto b = a.to_v4().to_bytes();
  return ByteVec(b.begin(), b.end());
}

// Builds the pseudo-header and sums it together with the segment. The pseudo-header is source,
// destination, then either the 32-bit length, three zero bytes and the protocol (IPv6), or a zero
// byte, the protocol and the 16-bit length (IPv4). Only `src` picks the layout, so both addresses
// must be of one family. With the checksum field zeroed the result is the value to store; with the
// field filled in, a correct segment yields 0.
inline std::uint16_t transport_checksum(const asio::ip::address& src, const asio::ip::address& dst,
                                        std::uint8_t proto, std::span<const std::uint8_t> segment) {
  ByteVec pseudo = addr_bytes(src);
  ByteVec d = addr_bytes(dst);
  pseudo.insert(pseudo.end(), d.begin(), d.end());
  std::uint32_t len = static_cast<std::uint32_t>(segment.size());
  if (src.is_v6()) {
    pseudo.insert(pseudo.end(), {static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16),
                                 static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len), 0, 0,
                                 0, proto});
  } else {
    // For IPv4 only the low 16 bits of the length enter the pseudo-header.
    pseudo.insert(pseudo.end(), {0, proto, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)});
  }
  return fold(sum_words(segment, sum_words(pseudo)));
}

// Wraps a transport segment (checksum field at `csum_at`, zero) into an IP packet.
inline ByteVec wrap(const asio::ip::address& src, const asio::ip::address& dst, std::uint8_t proto,
                  ByteVec segment, std::size_t csum_at) {
  // The checksum field is still zero here, as the caller leaves it, so the sum covers everything
  // but the checksum itself.
  std::uint16_t c = transport_checksum(src, dst, proto, segment);
  // A computed 0 is sent as 0xFFFF, its ones'-complement equal, because a zero UDP checksum field
  // would mean that no checksum was sent.
  if (proto == kProtoUdp && c == 0) c = 0xFFFF;
  put16(segment, csum_at, c);
  ByteVec p;
  if (src.is_v6()) {
    // The fixed 40-byte IPv6 header: 0x60 is version 6 with zero traffic class and flow label. The
    // payload length counts only the segment. Next header is at byte 6, hop limit 64 at byte 7,
    // and the addresses start at bytes 8 and 24.
    p.assign(40, 0);
    p[0] = 0x60;
    put16(p, 4, static_cast<std::uint16_t>(segment.size()));
    p[6] = proto;
    p[7] = 64;
    ByteVec s = addr_bytes(src), d = addr_bytes(dst);
    std::copy(s.begin(), s.end(), p.begin() + 8);
    std::copy(d.begin(), d.end(), p.begin() + 24);
  } else {
    p.assign(20, 0);
    // 0x45 means version 4 with a 5-word (20-byte) header and no options. The total length
    // includes the header, the identification stays 0, the TTL is 64, and the addresses go at 12
    // and 16.
    p[0] = 0x45;
    put16(p, 2, static_cast<std::uint16_t>(20 + segment.size()));
    put16(p, 6, 0x4000);  // don't fragment
    p[8] = 64;
    p[9] = proto;
    ByteVec s = addr_bytes(src), d = addr_bytes(dst);
    std::copy(s.begin(), s.end(), p.begin() + 12);
    std::copy(d.begin(), d.end(), p.begin() + 16);
    // The header checksum field at byte 10 is still zero from assign(), so summing all 20 bytes
    // gives the value to store.
    put16(p, 10, fold(sum_words(std::span(p).first(20))));
  }
  p.insert(p.end(), segment.begin(), segment.end());
  return p;
}

}  // namespace detail

// Rewrites the IPv4 header checksum and the TCP or UDP checksum of an IPv4 or IPv6 packet
// (without IPv6 extension headers) to the values they must have, over as much of the packet
// as its length fields and its size allow; the rest of the bytes stay as they are. For
// feeding arbitrary packets to the stack past its checksum tests.
inline void fix_checksums(ByteVec& p) {
  using detail::fold;
  using detail::get16;
  using detail::put16;
  using detail::sum_words;
  // An empty packet, or one too short or of another version for either branch, is left untouched.
  if (p.empty()) return;
  std::size_t header = 0;
  std::size_t end = p.size();
  std::uint8_t proto = 0;
  asio::ip::address src, dst;
  if ((p[0] >> 4) == 4 && p.size() >= 20) {
    // The IHL nibble counts 32-bit words, so 0x46 means a 24-byte header.
    header = (p[0] & 0x0F) * 4u;
    // An IHL under 5 words, or one reaching past the buffer, leaves even the header checksum as it
    // was.
    if (header < 20 || header > p.size()) return;
    // The old checksum is zeroed first so that it does not count in the new sum.
    put16(p, 10, 0);
    put16(p, 10, fold(sum_words(std::span(p).first(header))));
    // The total length is clamped into [header, size]. A length of 10 with a 20-byte header gives
    // end = 20, and a length of 2000 in a 60-byte buffer gives end = 60.
    end = std::min<std::size_t>(std::max<std::size_t>(get16(p, 2), header), p.size());
    proto = p[9];
    src = asio::ip::address_v4({p[12], p[13], p[14], p[15]});
    dst = asio::ip::address_v4({p[16], p[17], p[18], p[19]});
  } else if ((p[0] >> 4) == 6 && p.size() >= 40) {
    header = 40;
    // The payload length is clamped to the buffer in the same way. The next-header byte is taken
    // as the transport protocol as is, so extension headers are not walked.
    end = std::min<std::size_t>(40 + get16(p, 4), p.size());
    proto = p[6];
    asio::ip::address_v6::bytes_type s{}, d{};
    std::copy(p.begin() + 8, p.begin() + 24, s.begin());
    std::copy(p.begin() + 24, p.begin() + 40, d.begin());
    src = asio::ip::address_v6(s);
    dst = asio::ip::address_v6(d);
  } else {
    return;
  }
  // This is where the checksum sits inside the transport header: 16 for TCP, 6 for UDP. Any other
  // protocol gets 0, meaning there is nothing to rewrite.
  const std::size_t csum_at = proto == kProtoTcp ? 16 : proto == kProtoUdp ? 6 : 0;
  // When the transport part within `end` cannot hold the checksum field, the function stops. By
  // then an IPv4 header checksum has already been rewritten.
  if (csum_at == 0 || end < header + csum_at + 2) return;
  put16(p, header + csum_at, 0);
  // Only the bytes from the transport header up to `end` are summed. Bytes beyond the length
  // fields stay outside the checksum.
  std::uint16_t c = detail::transport_checksum(src, dst, proto, std::span(p).subspan(header, end - header));
  if (proto == kProtoUdp && c == 0) c = 0xFFFF;
  put16(p, header + csum_at, c);
}

// The input to tcp_packet. The data offset is computed by integer division, so `options` must
// already be a multiple of 4 bytes long.
struct TcpSegmentSpec {
  asio::ip::tcp::endpoint src;
  asio::ip::tcp::endpoint dst;
  std::uint32_t seq = 0;
  std::uint32_t ack = 0;
  std::uint8_t flags = 0;
  std::uint16_t window = 65535;
  ByteVec options;  // padded to 4 bytes by the caller
  ByteVec payload;
};

// Builds a 20-byte header plus options and puts the data offset in the high nibble of byte 12.
// With the 8 bytes of syn_options that is 28 / 4 = 7, giving 0x70. The checksum at 16 stays zero
// for wrap to fill in, and the source address family decides between IPv4 and IPv6.
inline ByteVec tcp_packet(const TcpSegmentSpec& s) {
  ByteVec seg(20 + s.options.size(), 0);
  detail::put16(seg, 0, s.src.port());
  detail::put16(seg, 2, s.dst.port());
  detail::put32(seg, 4, s.seq);
  detail::put32(seg, 8, s.ack);
  seg[12] = static_cast<std::uint8_t>(((20 + s.options.size()) / 4) << 4);
  seg[13] = s.flags;
  detail::put16(seg, 14, s.window);
  std::copy(s.options.begin(), s.options.end(), seg.begin() + 20);
  seg.insert(seg.end(), s.payload.begin(), s.payload.end());
  return detail::wrap(s.src.address(), s.dst.address(), kProtoTcp, std::move(seg), 16);
}

inline ByteVec udp_packet(const asio::ip::udp::endpoint& src, const asio::ip::udp::endpoint& dst,
                        std::span<const std::uint8_t> payload) {
  ByteVec seg(8, 0);
  detail::put16(seg, 0, src.port());
  detail::put16(seg, 2, dst.port());
  // The UDP length covers the 8-byte header plus the payload, truncated to 16 bits.
  detail::put16(seg, 4, static_cast<std::uint16_t>(8 + payload.size()));
  seg.insert(seg.end(), payload.begin(), payload.end());
  return detail::wrap(src.address(), dst.address(), kProtoUdp, std::move(seg), 6);
}

// A packet the stack emitted, taken apart; `valid` only when every checksum holds.
struct Parsed {
  bool valid = false;
  // Set from the first nibble even when the packet later turns out invalid.
  int version = 0;
  std::uint8_t proto = 0;
  asio::ip::address src;
  asio::ip::address dst;
  std::uint16_t sport = 0;
  std::uint16_t dport = 0;
  std::uint32_t seq = 0;
  std::uint32_t ack = 0;
  std::uint8_t flags = 0;
  std::uint32_t window = 0;  // as on the wire, unscaled
  // Present only when an MSS option of length 4 was found. wscale likewise needs a length-3
  // option.
  std::optional<std::uint16_t> mss;
  std::optional<std::uint8_t> wscale;
  ByteVec payload;

  // Every bit of `f` must be set, so has(kSyn | kAck) is false for a bare SYN.
  bool has(std::uint8_t f) const { return (flags & f) == f; }
  asio::ip::tcp::endpoint tcp_src() const { return {src, sport}; }
  asio::ip::tcp::endpoint tcp_dst() const { return {dst, dport}; }
  asio::ip::udp::endpoint udp_src() const { return {src, sport}; }
  asio::ip::udp::endpoint udp_dst() const { return {dst, dport}; }
};

// Checks the packet step by step and returns early with `valid` false. Fields read before the
// failing check keep their values.
inline Parsed parse(std::span<const std::uint8_t> p) {
  using detail::get16;
  using detail::get32;
  Parsed r;
  if (p.empty()) return r;
  r.version = p[0] >> 4;
  std::size_t hl = 0;
  if (r.version == 4) {
    if (p.size() < 20) return r;
    hl = (p[0] & 0x0F) * 4u;
    // The IPv4 total length must equal the span size exactly, so trailing bytes make the packet
    // invalid.
    if (p.size() < hl || get16(p, 2) != p.size()) return r;
    // A header that contains a correct checksum folds to 0.
    if (detail::fold(detail::sum_words(p.first(hl))) != 0) return r;
    r.proto = p[9];
    asio::ip::address_v4::bytes_type s, d;
    std::copy(p.begin() + 12, p.begin() + 16, s.begin());
    std::copy(p.begin() + 16, p.begin() + 20, d.begin());
    r.src = asio::ip::address_v4(s);
    r.dst = asio::ip::address_v4(d);
  } else if (r.version == 6) {
    if (p.size() < 40) return r;
    hl = 40;
    // The payload length plus the 40-byte header must match the size exactly.
    if (get16(p, 4) + 40u != p.size()) return r;
    r.proto = p[6];
    asio::ip::address_v6::bytes_type s, d;
    std::copy(p.begin() + 8, p.begin() + 24, s.begin());
    std::copy(p.begin() + 24, p.begin() + 40, d.begin());
    r.src = asio::ip::address_v6(s);
    r.dst = asio::ip::address_v6(d);
  } else {
    return r;
  }
  auto seg = p.subspan(hl);
  // The transport checksum is checked before the protocol is looked at, over everything after the
  // IP header.
  if (detail::transport_checksum(r.src, r.dst, r.proto, seg) != 0) return r;
  if (r.proto == kProtoUdp) {
    if (seg.size() < 8) return r;
    r.sport = get16(seg, 0);
    r.dport = get16(seg, 2);
    // The UDP length field is not consulted: the payload is everything after the 8-byte header.
    r.payload.assign(seg.begin() + 8, seg.end());
  } else if (r.proto == kProtoTcp) {
    if (seg.size() < 20) return r;
    r.sport = get16(seg, 0);
    r.dport = get16(seg, 2);
    r.seq = get32(seg, 4);
    r.ack = get32(seg, 8);
    std::size_t off = (seg[12] >> 4) * 4u;
    r.flags = seg[13];
    r.window = get16(seg, 14);
    // Walks the options between byte 20 and the data offset. Kind 0 ends the list and kind 1 is a
    // one-byte NOP; every other kind is kind, length, value, skipped by its length. With
    // syn_options the walk reads MSS 0x05B4 = 1460 at 20, a NOP at 24, and window scale 7 at 25,
    // and ends at 28.
    for (std::size_t i = 20; i < off && i < seg.size();) {
      std::uint8_t kind = seg[i];
      if (kind == 0) break;
      if (kind == 1) {
        ++i;
        continue;
      }
      // Stops when the length byte would fall outside the header.
      if (i + 1 >= off) break;
      std::uint8_t len = seg[i + 1];
      // A length below 2 would not move `i` past the option, so the walk stops.
      if (len < 2) break;
      if (kind == 2 && len == 4) r.mss = get16(seg, i + 2);
      if (kind == 3 && len == 3) r.wscale = seg[i + 2];
      i += len;
    }
    r.payload.assign(seg.begin() + off, seg.end());
  } else {
    return r;
  }
  // Reached only for TCP or UDP packets whose every length and checksum check passed.
  r.valid = true;
  return r;
}

// SYN options: MSS 1460 and window scale 7 (NOP-padded).
inline ByteVec syn_options() { return {2, 4, 0x05, 0xB4, 1, 3, 3, 7}; }

}  // namespace brimlet::testing
