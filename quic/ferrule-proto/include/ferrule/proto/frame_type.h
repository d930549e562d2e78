// QUIC frame types (RFC 9000 §12.4, §19; RFC 9221 DATAGRAM; the ACK-frequency extension).
#pragma once

#include <cstdint>
#include <string>

namespace ferrule::proto {

// Holds the raw frame-type value and compares by value alone, so a STREAM frame with type bits set
// (say 0x0e) is not equal to kStream until those bits are masked off.
class FrameType {
 public:
  // A default-made type is 0, the same value as kPadding.
  constexpr FrameType() = default;
  // Explicit, so no bare integer becomes a FrameType by accident; any value is accepted, including
  // ones that none of the constants below name.
  constexpr explicit FrameType(uint64_t v) : v_(v) {}
  constexpr uint64_t value() const { return v_; }

  // Its printed name ("ACK", "STREAM", ...), or "<unknown 20>" with the value in two or
  // more lowercase hex digits. Display and Debug print the same text.
  std::string to_string() const;

  friend constexpr bool operator==(FrameType, FrameType) = default;

  // Declared here and defined below the class because a static constexpr member of the class's own
  // type cannot be defined while that type is still incomplete.
  static const FrameType kPadding, kPing, kAck, kAckEcn, kResetStream, kStopSending, kCrypto,
      kNewToken, kStream, kMaxData, kMaxStreamData, kMaxStreamsBidi, kMaxStreamsUni, kDataBlocked,
      kStreamDataBlocked, kStreamsBlockedBidi, kStreamsBlockedUni, kNewConnectionId,
      kRetireConnectionId, kPathChallenge, kPathResponse, kConnectionClose, kApplicationClose,
      kHandshakeDone, kImmediateAck, kDatagram, kDatagramLen, kAckFrequency;

 private:
  uint64_t v_ = 0;
};

inline constexpr FrameType FrameType::kPadding{0x00};
inline constexpr FrameType FrameType::kPing{0x01};
inline constexpr FrameType FrameType::kAck{0x02};
inline constexpr FrameType FrameType::kAckEcn{0x03};
inline constexpr FrameType FrameType::kResetStream{0x04};
inline constexpr FrameType FrameType::kStopSending{0x05};
inline constexpr FrameType FrameType::kCrypto{0x06};
inline constexpr FrameType FrameType::kNewToken{0x07};
// A STREAM type is 0x08 plus any of the OFF, LEN and FIN bits; for example 0x0d = 0x08 | 0x04 |
// 0x01 carries an offset and FIN but no length field.
inline constexpr FrameType FrameType::kStream{0x08};  // 0x08-0x0f with the bits below
inline constexpr FrameType FrameType::kMaxData{0x10};
inline constexpr FrameType FrameType::kMaxStreamData{0x11};
inline constexpr FrameType FrameType::kMaxStreamsBidi{0x12};
inline constexpr FrameType FrameType::kMaxStreamsUni{0x13};
inline constexpr FrameType FrameType::kDataBlocked{0x14};
inline constexpr FrameType FrameType::kStreamDataBlocked{0x15};
inline constexpr FrameType FrameType::kStreamsBlockedBidi{0x16};
inline constexpr FrameType FrameType::kStreamsBlockedUni{0x17};
inline constexpr FrameType FrameType::kNewConnectionId{0x18};
inline constexpr FrameType FrameType::kRetireConnectionId{0x19};
inline constexpr FrameType FrameType::kPathChallenge{0x1a};
inline constexpr FrameType FrameType::kPathResponse{0x1b};
inline constexpr FrameType FrameType::kConnectionClose{0x1c};
inline constexpr FrameType FrameType::kApplicationClose{0x1d};
inline constexpr FrameType FrameType::kHandshakeDone{0x1e};
inline constexpr FrameType FrameType::kImmediateAck{0x1f};
inline constexpr FrameType FrameType::kDatagram{0x30};
inline constexpr FrameType FrameType::kDatagramLen{0x31};
// Above 63, so this type takes a two-byte varint on the wire.
inline constexpr FrameType FrameType::kAckFrequency{0xaf};

// Type bits of STREAM (0x08-0x0f) and DATAGRAM (0x30-0x31) frames.
inline constexpr uint64_t kStreamOffBit = 0x04;
// When clear, the stream data runs to the end of the packet.
inline constexpr uint64_t kStreamLenBit = 0x02;
inline constexpr uint64_t kStreamFinBit = 0x01;
// Set, the DATAGRAM frame carries a length field, giving 0x31.
inline constexpr uint64_t kDatagramLenBit = 0x01;

}  // namespace ferrule::proto
