/*
 * Parses QUIC packets in two steps. PartialDecode::make reads only the fields that header
 * protection leaves readable: the first byte, the version, and the connection IDs, plus the token
 * and Length for Initial, 0-RTT and Handshake packets. When a Length field is present, make also
 * splits off any coalesced packet that follows. finish then uses a HeaderKey to remove header
 * protection, reads the packet number and builds the final Header and Packet. PacketNumber
 * shortens numbers for sending and rebuilds full numbers from received ones, and the Header and
 * PartialDecode accessors visit their variants to answer questions about connection IDs, spaces
 * and versions.
 */
#include "ferrule/proto/packet.h"

#include <algorithm>

#include "ferrule/proto/coding.h"
#include "vorn/oslog/log.h"
#include "vorn/overloaded.h"

namespace ferrule::proto {

namespace {

constexpr std::string_view kLogTarget = "ferrule_proto::packet";

// A long-header connection ID: a length byte (at most 20) and that many bytes.
std::optional<ConnectionId> read_long_cid(Reader& r) {
  auto len = r.get_u8();
  // A missing length byte or one above kMaxCidSize rejects the whole connection ID, and make
  // reports that as "malformed cid".
  if (!len || *len > kMaxCidSize) return std::nullopt;
  auto bytes = r.take(*len);
  if (!bytes) return std::nullopt;
  return ConnectionId(*bytes);
}

}  // namespace

// ---- Packet numbers ---------------------------------------------------------------------

PacketNumber PacketNumber::for_sending(uint64_t n, uint64_t largest_acked) {
  // Twice the distance, so the peer's window is centred on what it expects.
  uint64_t range = (n > largest_acked ? n - largest_acked : 0) * 2;
  // The width comes from twice the gap above the largest acknowledged number. For example, n=1000
  // with largest_acked=900 gives range 200, which needs 1 byte (value 232); with largest_acked=800
  // the range is 400, which needs 2 bytes. When n is at or below largest_acked the range is 0, so
  // 1 byte is used.
  if (range < (uint64_t{1} << 8)) return {n & 0xff, 1};
  if (range < (uint64_t{1} << 16)) return {n & 0xffff, 2};
  if (range < (uint64_t{1} << 24)) return {n & 0xffffff, 3};
  // Four bytes is the widest encoding, used for any range of 2^24 or more.
  return {n & 0xffffffff, 4};
}

// Keeps the high bits of expected, puts value_ in the low 8*len_ bits, and then moves the
// candidate by one window so it lands within half a window of expected. For example, len 1, value
// 0x05 and expected 0x1fe give candidate 0x105, which is at or below 0x1fe-128, so the result is
// 0x205.
uint64_t PacketNumber::expand(uint64_t expected) const {
  const uint64_t win = uint64_t{1} << (8 * len_);
  const uint64_t hwin = win / 2;
  const uint64_t mask = win - 1;
  const uint64_t candidate = (expected & ~mask) | value_;
  if (expected >= hwin && candidate <= expected - hwin) return candidate + win;
  // Example: value 0xfe with expected 0x102 gives candidate 0x1fe, more than half a window above,
  // so the result is 0xfe. The candidate > win test keeps the subtraction from going below zero.
  if (candidate > expected + hwin && candidate > win) return candidate - win;
  return candidate;
}

// Writes only the truncated value_, big-endian, in len_ bytes; the full number is never on the
// wire.
void PacketNumber::encode(std::vector<uint8_t>& buf) const { write_be(buf, value_, len_); }

// ---- Headers ------------------------------------------------------------------------------

const ConnectionId& Header::dst_cid() const {
  // Header derives from its variant, so it is cast to the base to visit it. Every alternative has
  // a dst_cid, so the generic lambda covers them all.
  return std::visit([](const auto& h) -> const ConnectionId& { return h.dst_cid; },
                    static_cast<const variant&>(*this));
}

std::optional<PacketNumber> Header::number() const {
  // Only Initial, Long and Short headers carry a packet number; any other alternative (Retry or
  // Version Negotiation) falls to the generic lambda and yields nullopt.
  return std::visit(vorn::Overloaded{
                        [](const InitialHeader& h) -> std::optional<PacketNumber> { return h.number; },
                        [](const LongHeader& h) -> std::optional<PacketNumber> { return h.number; },
                        [](const ShortHeader& h) -> std::optional<PacketNumber> { return h.number; },
                        [](const auto&) -> std::optional<PacketNumber> { return std::nullopt; },
                    },
                    static_cast<const variant&>(*this));
}

// Short headers and 0-RTT long headers map to the data space and Handshake maps to its own space.
// Every remaining alternative, including Retry and Version Negotiation, falls through to Initial.
SpaceId Header::space() const {
  if (is_short()) return SpaceId::kData;
  if (const auto* l = std::get_if<LongHeader>(this)) {
    return l->type == LongType::kHandshake ? SpaceId::kHandshake : SpaceId::kData;
  }
  return SpaceId::kInitial;
}

bool Header::is_0rtt() const {
  const auto* l = std::get_if<LongHeader>(this);
  return l && l->type == LongType::kZeroRtt;
}

bool Header::key_phase() const {
  const auto* s = std::get_if<ShortHeader>(this);
  return s && s->key_phase;
}

// Checks the reserved bits in the first stored header byte, which finish fills after header
// protection is removed. The mask depends on the header form, and empty header data is treated as
// invalid.
bool Packet::reserved_bits_valid() const {
  if (header_data.empty()) return false;
  uint8_t mask = header.is_short() ? kShortReservedBits : kLongReservedBits;
  return (header_data[0] & mask) == 0;
}

// Builds the version in lowercase hex by putting each low nibble at the front. The do-while means
// version 0 still yields "0"; for example, 0x1a gives "1a", with no prefix.
std::string PacketDecodeError::to_string() const {
  if (const auto* u = unsupported_version()) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string digits;
    uint32_t v = u->version;
    do {
      digits.insert(digits.begin(), kHex[v & 0xf]);
      v >>= 4;
    } while (v);
    return "unsupported version " + digits;
  }
  // Any error that is not an unsupported version must hold InvalidHeader, otherwise std::get
  // throws.
  return "invalid header: " + std::string(std::get<InvalidHeader>(kind).reason);
}

// ---- Partial decode ---------------------------------------------------------------------------

vorn::Result<PartialDecode::Split, PacketDecodeError> PartialDecode::make(
    BytesMut datagram, size_t local_cid_len, std::span<const uint32_t> supported_versions,
    bool grease_quic_bit) {
  // The Reader only walks the bytes. Every position it reports is an offset from the start of the
  // datagram, and later splits use those offsets.
  Reader r(datagram.span());
  auto first_read = r.get_u8();
  if (!first_read) return vorn::err(PacketDecodeError::invalid("unexpected end of packet"));
  const uint8_t first = *first_read;
  // When grease_quic_bit is true, a clear fixed bit is accepted.
  if (!grease_quic_bit && (first & kFixedBit) == 0) {
    return vorn::err(PacketDecodeError::invalid("fixed bit unset"));
  }

  // The short form carries no connection ID length, so the caller's local_cid_len decides how many
  // bytes to take.
  if ((first & kLongHeaderForm) == 0) {
    auto cid = r.take(local_cid_len);
    if (!cid || local_cid_len > kMaxCidSize) {
      return vorn::err(PacketDecodeError::invalid("packet too small"));
    }
    // The spin bit can be read now; the key phase bit is still masked by header protection, so
    // finish reads it later.
    ProtectedShortHeader h{first, ConnectionId(*cid), (first & kSpinBit) != 0};
    size_t pos = r.position();
    // A short-header packet always runs to the end of the datagram, so there is never a trailing
    // packet to split off.
    return Split{PartialDecode(h, std::move(datagram), pos), std::nullopt};
  }

  auto version = r.get_u32();
  if (!version) return vorn::err(PacketDecodeError::invalid("unexpected end of packet"));
  auto dst = read_long_cid(r);
  // The source ID is read only after the destination ID parsed, so the reader never moves past a
  // bad length byte.
  auto src = dst ? read_long_cid(r) : std::nullopt;
  if (!dst || !src) return vorn::err(PacketDecodeError::invalid("malformed cid"));

  // Version 0 marks Version Negotiation. The low 7 bits of the first byte are kept as-is, and the
  // packet has no Length, so it takes the whole datagram.
  if (*version == 0) {
    ProtectedVersionNegotiate h{static_cast<uint8_t>(first & 0x7f), *dst, *src};
    size_t pos = r.position();
    return Split{PartialDecode(h, std::move(datagram), pos), std::nullopt};
  }
  // An unknown version fails here, before any type-specific field is parsed. The error still
  // carries both connection IDs and the version number.
  if (std::find(supported_versions.begin(), supported_versions.end(), *version) ==
      supported_versions.end()) {
    return vorn::err(PacketDecodeError{PacketDecodeError::UnsupportedVersion{*src, *dst, *version}});
  }

  // Packets with a Length field end there; what follows is the next coalesced packet.
  auto split_at_length = [&](ProtectedHeader header,
                             std::optional<uint64_t> len) -> vorn::Result<Split, PacketDecodeError> {
    // pos is just past the Length field, where the packet number starts, and Length counts from
    // there. For example, pos 30, len 100 and a 300-byte datagram give end 130: bytes 130 to 300
    // become rest and the datagram keeps 0 to 130.
    const size_t pos = r.position();
    std::optional<BytesMut> rest;
    if (len) {
      // A Length larger than the bytes left means the packet is truncated, and it is rejected
      // instead of being clamped.
      if (*len > r.remaining()) {
        return vorn::err(PacketDecodeError::invalid("packet too short to contain payload length"));
      }
      const size_t end = pos + static_cast<size_t>(*len);
      // When Length reaches exactly to the end of the datagram, no empty rest is made.
      if (end < datagram.size()) rest = datagram.split_off(end);
    }
    return Split{PartialDecode(std::move(header), std::move(datagram), pos), std::move(rest)};
  };

  // The long packet type is bits 4 and 5 of the first byte, so all four 2-bit values map to a
  // case.
  const auto type = static_cast<LongType>((first >> 4) & 3);
  switch (type) {
    case LongType::kInitial: {
      auto token_len = r.get_var();
      if (!token_len) return vorn::err(PacketDecodeError::invalid("unexpected end of packet"));
      if (*token_len > r.remaining()) return vorn::err(PacketDecodeError::invalid("token out of bounds"));
      // The token is stored as an offset range, not copied. finish later slices it out of the
      // header bytes, which start at the same datagram offset 0.
      const size_t token_start = r.position();
      (void)r.skip(static_cast<size_t>(*token_len));
      auto payload_len = r.get_var();
      if (!payload_len) return vorn::err(PacketDecodeError::invalid("unexpected end of packet"));
      return split_at_length(ProtectedInitialHeader{*dst, *src, Range{token_start, token_start + *token_len},
                                                    *payload_len, *version},
                             *payload_len);
    }
    case LongType::kZeroRtt:
    case LongType::kHandshake: {
      auto payload_len = r.get_var();
      if (!payload_len) return vorn::err(PacketDecodeError::invalid("unexpected end of packet"));
      return split_at_length(ProtectedLongHeader{type, *dst, *src, *payload_len, *version}, *payload_len);
    }
    // Retry has no Length and no packet number, so it leaves the switch and takes the rest of the
    // datagram below.
    case LongType::kRetry:
      break;
  }
  return split_at_length(ProtectedRetryHeader{*dst, *src, *version}, std::nullopt);
}

// Every protected header alternative has a dst_cid, so one generic lambda serves them all.
const ConnectionId& PartialDecode::dst_cid() const {
  return std::visit([](const auto& h) -> const ConnectionId& { return h.dst_cid; }, header_);
}

bool PartialDecode::is_0rtt() const {
  const auto* l = std::get_if<ProtectedLongHeader>(&header_);
  return l && l->type == LongType::kZeroRtt;
}

// Retry and Version Negotiation headers belong to no packet number space, so they give nullopt.
std::optional<SpaceId> PartialDecode::space() const {
  return std::visit(
      vorn::Overloaded{
          [](const ProtectedInitialHeader&) -> std::optional<SpaceId> { return SpaceId::kInitial; },
          [](const ProtectedLongHeader& h) -> std::optional<SpaceId> {
            return h.type == LongType::kHandshake ? SpaceId::kHandshake : SpaceId::kData;
          },
          [](const ProtectedShortHeader&) -> std::optional<SpaceId> { return SpaceId::kData; },
          [](const auto&) -> std::optional<SpaceId> { return std::nullopt; },
      },
      header_);
}

// Short and Version Negotiation headers store no version, so they give nullopt.
std::optional<uint32_t> PartialDecode::version() const {
  return std::visit(
      vorn::Overloaded{
          [](const ProtectedInitialHeader& h) -> std::optional<uint32_t> { return h.version; },
          [](const ProtectedLongHeader& h) -> std::optional<uint32_t> { return h.version; },
          [](const ProtectedRetryHeader& h) -> std::optional<uint32_t> { return h.version; },
          [](const auto&) -> std::optional<uint32_t> { return std::nullopt; },
      },
      header_);
}

// Rvalue-qualified: it consumes the PartialDecode, and buf_ moves into the returned Packet, so the
// object must not be used afterwards.
vorn::Result<Packet, PacketDecodeError> PartialDecode::finish(
    const crypto::HeaderKey* header_crypto) && {
  // Retry and Version Negotiation carry no packet number and no protection.
  if (std::holds_alternative<ProtectedRetryHeader>(header_) ||
      std::holds_alternative<ProtectedVersionNegotiate>(header_)) {
    // split_to leaves the payload in buf_ and moves bytes up to pos_ into the header data.
    Bytes header_data = buf_.split_to(pos_).freeze();
    Header h = std::holds_alternative<ProtectedRetryHeader>(header_)
                   ? Header(RetryHeader{std::get<ProtectedRetryHeader>(header_).dst_cid,
                                        std::get<ProtectedRetryHeader>(header_).src_cid,
                                        std::get<ProtectedRetryHeader>(header_).version})
                   : Header(VersionNegotiateHeader{std::get<ProtectedVersionNegotiate>(header_).random,
                                                   std::get<ProtectedVersionNegotiate>(header_).dst_cid,
                                                   std::get<ProtectedVersionNegotiate>(header_).src_cid});
    return Packet{std::move(h), std::move(header_data), std::move(buf_)};
  }

  // Every packet that reaches this point has a packet number and needs a key. Only the error text
  // differs by header kind.
  if (!header_crypto) {
    if (is_initial()) {
      VLOG_ERROR(kLogTarget, "Missing header crypto for Initial packet");
      return vorn::err(PacketDecodeError::invalid("missing header crypto for Initial packet"));
    }
    if (has_long_header()) {
      VLOG_ERROR(kLogTarget, "Missing header crypto for Long packet");
      return vorn::err(PacketDecodeError::invalid("missing header crypto for Long packet"));
    }
    VLOG_ERROR(kLogTarget, "Missing header crypto for Short packet");
    return vorn::err(PacketDecodeError::invalid("missing header crypto for Short packet"));
  }

  const size_t pn_offset = pos_;
  // The length check allows for the widest (4-byte) packet number plus the key's sample. For
  // example, pn_offset 26 with a 16-byte sample needs at least 46 bytes.
  if (buf_.size() < pn_offset + 4 + header_crypto->sample_size()) {
    return vorn::err(PacketDecodeError::invalid("packet too short to extract header protection sample"));
  }
  // Decryption unmasks buf_ in place: the first byte's protected bits and the packet number bytes.
  if (!header_crypto->decrypt(pn_offset, buf_.span())) {
    return vorn::err(PacketDecodeError::invalid("header protection removal failed"));
  }
  // The first byte is read only after decryption, because its low two bits, which give the packet
  // number length, were masked before.
  const uint8_t first = buf_[0];
  const size_t pn_len = (first & 0x03) + 1;
  if (buf_.size() < pn_offset + pn_len) {
    return vorn::err(PacketDecodeError::invalid("unexpected end of packet"));
  }
  uint64_t pn = 0;
  // Puts the packet number bytes together big-endian; the result is still truncated and is
  // expanded elsewhere against an expected number.
  for (size_t i = 0; i < pn_len; ++i) pn = (pn << 8) | buf_[pn_offset + i];
  const PacketNumber number(pn, static_cast<uint8_t>(pn_len));

  // The header bytes now include the packet number, so the payload that stays in buf_ starts right
  // after it.
  Bytes header_data = buf_.split_to(pn_offset + pn_len).freeze();
  Header h = std::visit(
      vorn::Overloaded{
          [&](const ProtectedInitialHeader& p) -> Header {
            return InitialHeader{p.dst_cid, p.src_cid,
                                 header_data.slice(p.token_pos.start, p.token_pos.end), number,
                                 p.version};
          },
          [&](const ProtectedLongHeader& p) -> Header {
            return LongHeader{p.type, p.dst_cid, p.src_cid, number, p.version};
          },
          [&](const ProtectedShortHeader& p) -> Header {
            // The key phase bit comes from the first byte after unmasking; it is not in the
            // protected header recorded by make.
            return ShortHeader{p.spin, (first & kKeyPhaseBit) != 0, p.dst_cid, number};
          },
          [](const auto&) -> Header { return RetryHeader{}; },  // handled above
      },
      header_);
  // The payload is still encrypted; only header protection has been removed.
  return Packet{std::move(h), std::move(header_data), std::move(buf_)};
}

}  // namespace ferrule::proto
