// Stream identifiers (RFC 9000 §2.1): bit 0 the initiator, bit 1 the direction, the
// rest the index within that initiator and direction.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ferrule/proto/side.h"
#include "ferrule/proto/varint.h"

namespace ferrule::proto {

// The values are bit 1 of a stream ID; StreamId's three-argument constructor shifts them left by
// one.
enum class Dir : uint8_t { kBi = 0, kUni = 1 };

constexpr std::string_view to_string(Dir d) {
  return d == Dir::kBi ? "bidirectional" : "unidirectional";
}

class StreamId {
 public:
  constexpr StreamId() = default;
  constexpr explicit StreamId(uint64_t v) : v_(v) {}
  // Example: server, unidirectional, index 2 gives 2<<2 | 1<<1 | 1 = 11; only the low 62 bits of
  // index survive the shift.
  constexpr StreamId(Side initiator, Dir dir, uint64_t index)
      : v_(index << 2 | uint64_t(static_cast<uint8_t>(dir)) << 1 |
           static_cast<uint8_t>(initiator)) {}

  // Bit 0 set means the server opened the stream, so id 5 is server-initiated and id 4
  // client-initiated.
  constexpr Side initiator() const { return (v_ & 1) ? Side::kServer : Side::kClient; }
  constexpr Dir dir() const { return (v_ & 2) ? Dir::kUni : Dir::kBi; }
  constexpr uint64_t index() const { return v_ >> 2; }
  constexpr uint64_t value() const { return v_; }
  VarInt to_varint() const { return VarInt::from_u64_bounded(v_); }

  // "client bidirectional stream 1" for id 4.
  std::string to_string() const {
    // Example: id 7 has bits 0 and 1 set and index 1, giving "server unidirectional stream 1".
    return std::string(initiator() == Side::kClient ? "client " : "server ") +
           (dir() == Dir::kBi ? "bi" : "uni") + "directional stream " + std::to_string(index());
  }

  friend constexpr bool operator==(StreamId, StreamId) = default;
  // Ordering compares the raw value, so id 3 (server uni, index 0) sorts before id 4 (client bi,
  // index 1).
  friend constexpr auto operator<=>(StreamId, StreamId) = default;

 private:
  uint64_t v_ = 0;
};

}  // namespace ferrule::proto

template <>
struct std::hash<ferrule::proto::StreamId> {
  // Hashes the raw value, matching operator==, which compares only that value.
  size_t operator()(ferrule::proto::StreamId id) const noexcept {
    return std::hash<uint64_t>{}(id.value());
  }
};
