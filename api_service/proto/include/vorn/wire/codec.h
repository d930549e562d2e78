// Encoding and decoding of schema messages with the rules every side of the system keeps.
//
//   auto msg = vorn::wire::decode_envelope(body);            // the service's strict reading
//   auto out = vorn::wire::encode_frame(reply, vorn::wire::kLocalFrameLimit);
//
// The writer is the protobuf runtime's: known fields in tag order, implicit fields left out
// at their default, fields with presence (messages, the payload, the `optional` strings)
// written whenever set, empty or not, and every map entry with both its key and its value.
// Readers take any order, repeats (the later payload member, the later map key wins) and
// defaults written out, all alike.
#pragma once

#include <cstdint>
#include <limits>
#include <span>

#include <vorn/proto/VornAPI.pb.h>

#include "vorn/result.h"
#include "vorn/wire/frame.h"
#include "vorn/wire/wire_error.h"

namespace vorn::wire {

enum class DecodeMode {
  // The local service: a known field that arrives with a wire type that does not fit it
  // fails the decode, and unknown fields are dropped, so nothing the schema does not
  // describe is ever relayed.
  strict,
  // The UI's reading (protobuf's own): a mistyped known field is kept as an unknown one,
  // and unknown fields are kept and written back, after the known ones, on re-encoding.
  keep_unknown,
};

// Replaces `out` with the decoded message. On failure `out` is left empty: nothing of a
// rejected input is used.
Result<void, WireError> decode_into(std::span<const std::uint8_t> bytes,
                                    google::protobuf::Message& out,
                                    DecodeMode mode = DecodeMode::strict);

// decode_into in strict mode for bytes that scan_wire() has already passed for `out`'s type,
// with what it found: they are not walked again.
Result<void, WireError> decode_scanned(std::span<const std::uint8_t> bytes, google::protobuf::Message& out,
                                       bool saw_unknown);

template <class M>
Result<M, WireError> decode(std::span<const std::uint8_t> bytes,
                            DecodeMode mode = DecodeMode::strict) {
  M message;
  if (auto r = decode_into(bytes, message, mode); !r) return err(std::move(r).error());
  return message;
}

inline Result<PbMessage, WireError> decode_envelope(std::span<const std::uint8_t> bytes,
                                                    DecodeMode mode = DecodeMode::strict) {
  return decode<PbMessage>(bytes, mode);
}

inline constexpr std::uint32_t kNoLimit = std::numeric_limits<std::uint32_t>::max();

// The encoding in a buffer of exactly its size; too_large when it is over `limit` (the
// limit of whoever reads it: a frame its reader would refuse fails here, for this message
// alone).
Result<Bytes, WireError> encode(const google::protobuf::Message& message,
                                std::uint32_t limit = kNoLimit);

// Header and body in one buffer, ready to write in one go.
Result<Bytes, WireError> encode_frame(const google::protobuf::Message& message,
                                      std::uint32_t limit);

}  // namespace vorn::wire
