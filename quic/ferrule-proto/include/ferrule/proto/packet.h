// Reading QUIC packet headers out of received datagrams (RFC 9000 §17), in two stages.
// `PartialDecode::make` reads what header protection does not cover, so that the
// endpoint can route the datagram and the connection can pick keys; it also splits
// coalesced packets. `PartialDecode::finish` removes header protection (RFC 9001 §5.4),
// reads the packet number and separates header bytes from the payload. Nothing is
// copied: packets are regions of the datagram's buffer, changed in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ferrule/proto/bytes.h"
#include "ferrule/proto/connection_id.h"
#include "ferrule/proto/crypto/keys.h"
#include "ferrule/proto/range_set/range.h"
#include "ferrule/proto/space_id.h"
#include "vorn/result.h"

namespace ferrule::proto {

// First-byte bits.
inline constexpr uint8_t kLongHeaderForm = 0x80;
inline constexpr uint8_t kFixedBit = 0x40;
inline constexpr uint8_t kSpinBit = 0x20;
inline constexpr uint8_t kKeyPhaseBit = 0x04;
inline constexpr uint8_t kLongReservedBits = 0x0c;
inline constexpr uint8_t kShortReservedBits = 0x18;

// The packet types of long headers; the values are the wire's (first >> 4) & 3.
enum class LongType : uint8_t { kInitial = 0, kZeroRtt = 1, kHandshake = 2, kRetry = 3 };

// A truncated packet number of 1 to 4 bytes.
class PacketNumber {
 public:
  constexpr PacketNumber() = default;
  // `len` in 1..4 and `value` below 2^(8 len).
  constexpr PacketNumber(uint64_t value, uint8_t len) : value_(value), len_(len) {}
  // The shortest encoding of `n` that the peer can expand, given the largest number it
  // has acknowledged (RFC 9000 §17.1, Appendix A.2).
  static PacketNumber for_sending(uint64_t n, uint64_t largest_acked);

  constexpr uint64_t value() const { return value_; }
  constexpr size_t len() const { return len_; }
  // The full packet number nearest to `expected` (the largest received + 1) whose low
  // bits match (RFC 9000 Appendix A.3).
  uint64_t expand(uint64_t expected) const;
  // The low two bits of the first byte.
  constexpr uint8_t tag() const { return static_cast<uint8_t>(len_ - 1); }
  void encode(std::vector<uint8_t>& buf) const;

  friend constexpr bool operator==(PacketNumber, PacketNumber) = default;

 private:
  uint64_t value_ = 0;
  uint8_t len_ = 1;
};

// ---- Headers before header-protection removal ----------------------------------------

struct ProtectedInitialHeader {
  ConnectionId dst_cid;
  ConnectionId src_cid;
  Range token_pos;  // within the packet
  uint64_t len = 0;  // the Length field
  uint32_t version = 0;
};
struct ProtectedLongHeader {
  LongType type = LongType::kHandshake;  // Handshake or 0-RTT
  ConnectionId dst_cid;
  ConnectionId src_cid;
  uint64_t len = 0;
  uint32_t version = 0;
};
struct ProtectedRetryHeader {
  ConnectionId dst_cid;
  ConnectionId src_cid;
  uint32_t version = 0;
};
struct ProtectedShortHeader {
  uint8_t first = 0;
  ConnectionId dst_cid;
  bool spin = false;
};
struct ProtectedVersionNegotiate {
  uint8_t random = 0;  // low 7 bits of the first byte
  ConnectionId dst_cid;
  ConnectionId src_cid;
};
using ProtectedHeader = std::variant<ProtectedInitialHeader, ProtectedLongHeader,
                                     ProtectedRetryHeader, ProtectedShortHeader,
                                     ProtectedVersionNegotiate>;

// ---- Completed headers ----------------------------------------------------------------

struct InitialHeader {
  ConnectionId dst_cid;
  ConnectionId src_cid;
  Bytes token;  // a slice of the header bytes
  PacketNumber number;
  uint32_t version = 0;
};
struct LongHeader {
  LongType type = LongType::kHandshake;
  ConnectionId dst_cid;
  ConnectionId src_cid;
  PacketNumber number;
  uint32_t version = 0;
};
struct RetryHeader {
  ConnectionId dst_cid;
  ConnectionId src_cid;
  uint32_t version = 0;
};
struct ShortHeader {
  bool spin = false;
  bool key_phase = false;
  ConnectionId dst_cid;
  PacketNumber number;
};
struct VersionNegotiateHeader {
  uint8_t random = 0;
  ConnectionId dst_cid;
  ConnectionId src_cid;
};

// An encoded header whose packet still has to be finished: where it starts in the buffer,
// how long the header is (through the packet number), and for packets with a number its
// length and whether a 2-byte Length field precedes it.
struct PartialEncode {
  size_t start = 0;
  size_t header_len = 0;
  std::optional<std::pair<size_t, bool>> pn;  // (packet-number length, Length field present)

  // `packet` runs from the packet's start to the end of its reserved AEAD tag. Fills in
  // the Length field, seals the payload with `packet_key` (when given) and applies header
  // protection. False when a key failed (the packet is then unusable).
  bool finish(std::span<uint8_t> packet, const crypto::HeaderKey* header_key,
              std::optional<std::pair<uint64_t, const crypto::PacketKey*>> packet_key) const;
};

struct Header : std::variant<InitialHeader, LongHeader, RetryHeader, ShortHeader,
                             VersionNegotiateHeader> {
  using variant::variant;

  // Appends the header (the Length field of long headers as two placeholder bytes).
  PartialEncode encode(std::vector<uint8_t>& buf) const;

  const ConnectionId& dst_cid() const;
  // Absent for Retry and Version Negotiation.
  std::optional<PacketNumber> number() const;
  // Short and 0-RTT: Data; Handshake: Handshake; Initial, Retry, Version Negotiation: Initial.
  SpaceId space() const;
  bool is_short() const { return index() == 3; }
  bool is_0rtt() const;
  bool key_phase() const;
};

// A decoded packet: the payload is still encrypted and is opened in place.
struct Packet {
  Header header;
  Bytes header_data;
  BytesMut payload;

  // The reserved bits must be zero once protection is removed and the payload authenticated.
  bool reserved_bits_valid() const;
};

struct PacketDecodeError {
  struct UnsupportedVersion {
    ConnectionId src_cid;
    ConnectionId dst_cid;
    uint32_t version = 0;
  };
  struct InvalidHeader {
    std::string_view reason;
  };
  std::variant<UnsupportedVersion, InvalidHeader> kind;

  static PacketDecodeError invalid(std::string_view reason) { return {InvalidHeader{reason}}; }
  const InvalidHeader* invalid_header() const { return std::get_if<InvalidHeader>(&kind); }
  const UnsupportedVersion* unsupported_version() const {
    return std::get_if<UnsupportedVersion>(&kind);
  }
  // "unsupported version 1a2a3a4a" / "invalid header: <reason>".
  std::string to_string() const;
};

class PartialDecode {
 public:
  struct Split;

  // Reads the unprotected part of the first packet in `datagram`. Short headers carry a
  // destination CID of `local_cid_len` bytes. With `grease_quic_bit`, a cleared fixed bit
  // is accepted. Returns the packet and the rest of the datagram when packets were
  // coalesced.
  static vorn::Result<Split, PacketDecodeError> make(BytesMut datagram, size_t local_cid_len,
                                                     std::span<const uint32_t> supported_versions,
                                                     bool grease_quic_bit);

  const ProtectedHeader& header() const { return header_; }
  const ConnectionId& dst_cid() const;
  bool is_initial() const { return std::holds_alternative<ProtectedInitialHeader>(header_); }
  bool is_0rtt() const;
  bool has_long_header() const { return !std::holds_alternative<ProtectedShortHeader>(header_); }
  // Absent for Retry and Version Negotiation.
  std::optional<SpaceId> space() const;
  // Absent for short headers and Version Negotiation.
  std::optional<uint32_t> version() const;
  size_t len() const { return buf_.size(); }
  std::span<const uint8_t> data() const { return buf_.span(); }

  // Completes the decode with the header-protection key of the packet's space; Retry and
  // Version Negotiation need none. A missing key is an error, never a crash.
  vorn::Result<Packet, PacketDecodeError> finish(const crypto::HeaderKey* header_crypto) &&;

 private:
  PartialDecode(ProtectedHeader h, BytesMut buf, size_t pos)
      : header_(std::move(h)), buf_(std::move(buf)), pos_(pos) {}

  ProtectedHeader header_;
  BytesMut buf_;
  size_t pos_ = 0;  // first byte after the unprotected fields
};

struct PartialDecode::Split {
  PartialDecode packet;
  std::optional<BytesMut> rest;
};

}  // namespace ferrule::proto
