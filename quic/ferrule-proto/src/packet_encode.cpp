// Writing packet headers and finishing protected packets (RFC 9000 §17, RFC 9001 §5).
#include "ferrule/proto/coding.h"
#include "ferrule/proto/packet.h"
#include "vorn/oslog/log.h"
#include "vorn/overloaded.h"

namespace ferrule::proto {

namespace {

void write_long_cid(std::vector<uint8_t>& buf, const ConnectionId& cid) {
  write_u8(buf, static_cast<uint8_t>(cid.size()));
  write_bytes(buf, cid.span());
}

}  // namespace

// Appends the header to the end of buf and records where it starts and how long it is. For
// packet-numbered headers it also records the packet number length and whether a 2-byte Length
// placeholder comes just before it; Retry and Version Negotiation leave pn empty, so finish does
// nothing for them.
PartialEncode Header::encode(std::vector<uint8_t>& buf) const {
  PartialEncode out;
  out.start = buf.size();
  std::visit(
      vorn::Overloaded{
          [&](const InitialHeader& h) {
            // 0xc0 sets the long form and fixed bits, the type bits stay zero for Initial, and the
            // low bits carry the packet number length tag.
            write_u8(buf, static_cast<uint8_t>(0xc0 | h.number.tag()));
            write_u32(buf, h.version);
            write_long_cid(buf, h.dst_cid);
            write_long_cid(buf, h.src_cid);
            write_var(buf, h.token.size());
            write_bytes(buf, h.token.span());
            // The 2-byte Length placeholder must sit directly before the packet number, because
            // finish finds it by position.
            write_u16(buf, 0);  // Length, filled in by finish
            h.number.encode(buf);
            out.pn = std::pair{h.number.len(), true};
          },
          [&](const LongHeader& h) {
            write_u8(buf, static_cast<uint8_t>(0xc0 | static_cast<uint8_t>(h.type) << 4 |
                                               h.number.tag()));
            write_u32(buf, h.version);
            write_long_cid(buf, h.dst_cid);
            write_long_cid(buf, h.src_cid);
            write_u16(buf, 0);
            h.number.encode(buf);
            out.pn = std::pair{h.number.len(), true};
          },
          [&](const RetryHeader& h) {
            // 0xf0 is long form, fixed bit and type 3, the Retry type used by the decoder.
            write_u8(buf, 0xf0);
            write_u32(buf, h.version);
            write_long_cid(buf, h.dst_cid);
            write_long_cid(buf, h.src_cid);
          },
          [&](const ShortHeader& h) {
            write_u8(buf, static_cast<uint8_t>(kFixedBit | (h.spin ? kSpinBit : 0) |
                                               (h.key_phase ? kKeyPhaseBit : 0) | h.number.tag()));
            write_bytes(buf, h.dst_cid.span());
            h.number.encode(buf);
            out.pn = std::pair{h.number.len(), false};
          },
          [&](const VersionNegotiateHeader& h) {
            // Version Negotiation writes version 0 and sets only the form bit and the 7 random
            // bits.
            write_u8(buf, static_cast<uint8_t>(kLongHeaderForm | (h.random & 0x7f)));
            write_u32(buf, 0);
            write_long_cid(buf, h.dst_cid);
            write_long_cid(buf, h.src_cid);
          },
      },
      static_cast<const variant&>(*this));
  out.header_len = buf.size() - out.start;
  return out;
}

// The order matters: the Length is written first, then the payload is encrypted from header_len,
// and header protection comes last because it needs the finished ciphertext.
bool PartialEncode::finish(std::span<uint8_t> packet, const crypto::HeaderKey* header_key,
                           std::optional<std::pair<uint64_t, const crypto::PacketKey*>> packet_key) const {
  if (!pn) return true;
  const auto [pn_len, has_length] = *pn;
  // The packet number sits at the end of the header, so its offset is header_len minus its length.
  const size_t pn_pos = header_len - pn_len;
  if (has_length) {
    // Length covers the packet number plus everything after it in the span. For example,
    // header_len 40, pn_len 2 and a 1200-byte packet give len 1162 (0x48a), written as 0x44 0x8a.
    const size_t len = packet.size() - pn_pos;
    // 0x4000 is the first value a 2-byte varint with the 0x40 prefix cannot hold.
    if (len >= 0x4000) {
      // Sizes here stay far below (the MTU ceiling is 1452); a larger packet cannot be
      // described by the 2-byte field.
      VLOG_ERROR("ferrule_proto::packet", "packet of {} bytes too long for its Length field", len);
      return false;
    }
    packet[pn_pos - 2] = static_cast<uint8_t>(0x40 | (len >> 8));
    packet[pn_pos - 1] = static_cast<uint8_t>(len);
  }
  if (packet_key) {
    if (!packet_key->second->encrypt(packet_key->first, packet, header_len)) return false;
  }
  if (header_key) {
    if (!header_key->encrypt(pn_pos, packet)) return false;
  }
  return true;
}

}  // namespace ferrule::proto
