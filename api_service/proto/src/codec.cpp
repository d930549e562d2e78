/*
 * Decoding parses with protobuf first and, in strict mode, then walks the same bytes with
 * scan_wire to refuse what protobuf would have tolerated, clearing `out` on every failure.
 * decode_scanned is for bytes scan_wire has already walked, so it only parses and drops unknown
 * fields. Encoding sizes the message once with ByteSizeLong, checks the limit, then serializes
 * with those cached sizes into a buffer of exactly that size, after the 4-byte header in
 * encode_frame.
 */
#include "vorn/wire/codec.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "vorn/wire/wire_scan.h"

namespace vorn::wire {

namespace {

Result<void, WireError> parse(std::span<const std::uint8_t> bytes, google::protobuf::Message& out) {
  // protobuf takes lengths as int; no frame limit comes near it.
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
    out.Clear();
    return err(WireError::too_large(bytes.size()));
  }
  // ParseFromArray replaces any earlier contents of `out`, so a reused message carries nothing
  // over from a previous decode.
  if (!out.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    out.Clear();
    return err(WireError::undecodable("invalid protobuf encoding of " + out.GetTypeName()));
  }
  return {};
}

}  // namespace

Result<void, WireError> decode_scanned(std::span<const std::uint8_t> bytes, google::protobuf::Message& out,
                                       bool saw_unknown) {
  if (auto parsed = parse(bytes, out); !parsed) return parsed;
  // Discarding walks the whole message, so it runs only when the scan reported an unknown field.
  if (saw_unknown) out.DiscardUnknownFields();
  return {};
}

Result<void, WireError> decode_into(std::span<const std::uint8_t> bytes,
                                    google::protobuf::Message& out, DecodeMode mode) {
  if (auto parsed = parse(bytes, out); !parsed) return parsed;
  if (mode == DecodeMode::keep_unknown) return {};

  // The scan runs after a successful parse because protobuf accepts things the strict reading
  // refuses, such as a known field with the wrong wire type, which it keeps as unknown.
  const WireScan check = scan_wire(bytes, *out.GetDescriptor());
  if (!check.ok) {
    out.Clear();
    return err(WireError::undecodable(check.problem));
  }
  if (check.saw_unknown) out.DiscardUnknownFields();
  return {};
}

Result<Bytes, WireError> encode(const google::protobuf::Message& message, std::uint32_t limit) {
  const std::size_t size = message.ByteSizeLong();
  if (size > limit || size > static_cast<std::size_t>(INT_MAX)) {
    return err(WireError::too_large(size));
  }
  Bytes out(size);
  // The cached sizes come from the ByteSizeLong call above, so the message must not change between
  // the two calls.
  message.SerializeWithCachedSizesToArray(out.data());
  return out;
}

Result<Bytes, WireError> encode_frame(const google::protobuf::Message& message,
                                      std::uint32_t limit) {
  const std::size_t size = message.ByteSizeLong();
  if (size > limit || size > static_cast<std::size_t>(INT_MAX)) {
    return err(WireError::too_large(size));
  }
  // For a 10-byte message the buffer is 14 bytes, and its header announces 10.
  Bytes out(kFrameHeaderSize + size);
  const auto header = frame_header(static_cast<std::uint32_t>(size));
  std::copy(header.begin(), header.end(), out.begin());
  message.SerializeWithCachedSizesToArray(out.data() + kFrameHeaderSize);
  return out;
}

}  // namespace vorn::wire
