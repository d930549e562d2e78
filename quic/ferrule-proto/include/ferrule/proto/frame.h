// QUIC frames: the decoded records, the decoder that splits a decrypted packet payload
// into frames, the iterator over a received ACK's ranges, the encoders, and per-kind
// counters.
//
// Decoded data (CRYPTO, STREAM, DATAGRAM, tokens, reasons) are slices of the payload's
// `Bytes`, never copies. ACK ranges are validated once when the frame is decoded and
// iterated lazily from the raw bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ferrule/proto/bytes.h"
#include "ferrule/proto/close.h"
#include "ferrule/proto/coding.h"
#include "ferrule/proto/connection_id.h"
#include "ferrule/proto/frame_type.h"
#include "ferrule/proto/range_set/array_range_set.h"
#include "ferrule/proto/range_set/range.h"
#include "ferrule/proto/reset_token.h"
#include "ferrule/proto/stream_id.h"
#include "ferrule/proto/transport_error.h"
#include "ferrule/proto/varint.h"
#include "vorn/result.h"

namespace ferrule::proto {

struct EcnCounts {
  uint64_t ect0 = 0;
  uint64_t ect1 = 0;
  uint64_t ce = 0;
  friend bool operator==(const EcnCounts&, const EcnCounts&) = default;
};

// Iterates the ranges of a received ACK from the highest down. Ranges are half-open
// [start, end), like every other range in the transport. The bytes were validated when
// the frame was decoded.
class AckIter {
 public:
  AckIter(uint64_t largest, std::span<const uint8_t> ranges) : largest_(largest), r_(ranges) {}
  std::optional<Range> next();

 private:
  uint64_t largest_;
  Reader r_;
};

namespace frame {

struct Padding {};
struct Ping {};
struct HandshakeDone {};
struct ImmediateAck {};

struct Ack {
  uint64_t largest = 0;
  uint64_t delay = 0;  // the ACK Delay field, not yet scaled by the exponent
  Bytes additional;    // first range length, then gap/length pairs, validated
  std::optional<EcnCounts> ecn;

  AckIter iter() const { return AckIter(largest, additional.span()); }
  // Appends an ACK (or ACK_ECN when `ecn` is given) for `ranges`, which must not be empty.
  static void encode(uint64_t delay, const ArrayRangeSet& ranges,
                     const std::optional<EcnCounts>& ecn, std::vector<uint8_t>& buf);
  // As encode, but within `max_len` bytes: the highest ranges that fit, the lowest
  // dropped (RFC 9000 §13.2.4). Returns the number of ranges written; 0, with nothing
  // appended, when not even the highest range fits.
  static size_t encode_within(uint64_t delay, const ArrayRangeSet& ranges,
                              const std::optional<EcnCounts>& ecn, std::vector<uint8_t>& buf,
                              size_t max_len);
};

struct ResetStream {
  StreamId id;
  VarInt error_code;
  uint64_t final_offset = 0;
};
struct StopSending {
  StreamId id;
  VarInt error_code;
};
struct Crypto {
  uint64_t offset = 0;
  Bytes data;
  // Type, offset and length fields before the data of a frame at `offset` with `len` bytes.
  static size_t header_size(uint64_t offset, size_t len) {
    return 1 + varint_size(offset) + varint_size(len);
  }
};
struct NewToken {
  Bytes token;
};
struct Stream {
  StreamId id;
  uint64_t offset = 0;
  bool fin = false;
  Bytes data;
};
struct MaxData {
  uint64_t value = 0;
};
struct MaxStreamData {
  StreamId id;
  uint64_t offset = 0;
};
struct MaxStreams {
  Dir dir = Dir::kBi;
  uint64_t count = 0;
};
struct DataBlocked {
  uint64_t offset = 0;
};
struct StreamDataBlocked {
  StreamId id;
  uint64_t offset = 0;
};
struct StreamsBlocked {
  Dir dir = Dir::kBi;
  uint64_t limit = 0;
};
struct NewConnectionId {
  uint64_t sequence = 0;
  uint64_t retire_prior_to = 0;
  ConnectionId id;
  ResetToken reset_token;
};
struct RetireConnectionId {
  uint64_t sequence = 0;
};
struct PathChallenge {
  uint64_t token = 0;
};
struct PathResponse {
  uint64_t token = 0;
};
struct Datagram {
  Bytes data;
  // Bytes of the length-prefixed form (0x31), the only form this transport sends.
  size_t size() const { return 1 + varint_size(data.size()) + data.size(); }
  void encode(std::vector<uint8_t>& buf) const;
};
struct AckFrequency {
  uint64_t sequence = 0;
  uint64_t ack_eliciting_threshold = 0;
  uint64_t request_max_ack_delay = 0;  // microseconds
  uint64_t reordering_threshold = 0;
};

}  // namespace frame

using FrameVariant =
    std::variant<frame::Padding, frame::Ping, frame::Ack, frame::ResetStream, frame::StopSending,
                 frame::Crypto, frame::NewToken, frame::Stream, frame::MaxData,
                 frame::MaxStreamData, frame::MaxStreams, frame::DataBlocked,
                 frame::StreamDataBlocked, frame::StreamsBlocked, frame::NewConnectionId,
                 frame::RetireConnectionId, frame::PathChallenge, frame::PathResponse, Close,
                 frame::Datagram, frame::AckFrequency, frame::ImmediateAck, frame::HandshakeDone>;

// One decoded frame. Visit it with std::visit or test it with std::get_if.
struct Frame : FrameVariant {
  using FrameVariant::variant;

  // ACK for both ACK forms; for STREAM 0x08 | OFF when the offset is not 0 | FIN when fin
  // (LEN is never reported); 0x30 for DATAGRAM; the direction's type for MAX_STREAMS and
  // STREAMS_BLOCKED; the fixed type for all others.
  FrameType ty() const;
  // Diagnostic text for logs.
  std::string debug_string() const;
};

// Appends the wire form of any frame (STREAM and DATAGRAM with a length field; CLOSE
// frames without a size limit). Transmit scheduling writes most frames inline; this is
// for everything else and for tests.
void encode_frame(const Frame& f, std::vector<uint8_t>& buf);

// Why a frame could not be decoded.
struct InvalidFrame {
  static constexpr std::string_view kUnexpectedEnd = "unexpected end";
  static constexpr std::string_view kInvalidFrameId = "invalid frame ID";
  static constexpr std::string_view kMalformed = "malformed";

  std::optional<FrameType> ty;  // the type being decoded, absent if it could not be read
  std::string_view reason;

  // FRAME_ENCODING_ERROR with the frame type and the reason.
  TransportError to_transport_error() const {
    return TransportError(Code::kFrameEncodingError, std::string(reason), ty);
  }
  std::string to_string() const { return to_transport_error().to_string(); }
  friend bool operator==(const InvalidFrame&, const InvalidFrame&) = default;
};

// Splits a decrypted packet payload into frames. After an error the rest of the payload
// is dropped and the iterator ends.
class Iter {
 public:
  // PROTOCOL_VIOLATION "packet payload is empty" for an empty payload.
  static vorn::Result<Iter, TransportError> make(Bytes payload);

  // Nothing at the end of the payload, else one frame or why it could not be decoded.
  std::optional<vorn::Result<Frame, InvalidFrame>> next();

 private:
  explicit Iter(Bytes payload) : bytes_(std::move(payload)), r_(bytes_.span()) {}
  vorn::Result<Frame, std::string_view> decode(uint64_t ty);
  vorn::Result<Bytes, std::string_view> take_len_prefixed();
  Bytes take_rest();

  Bytes bytes_;
  Reader r_;
  std::optional<FrameType> last_type_;
};

// What transmit scheduling keeps per sent STREAM frame.
struct StreamMeta {
  StreamId id;
  Range offsets;
  bool fin = false;
};

// Frames sent or received per kind. PADDING is not counted.
struct FrameStats {
  uint64_t acks = 0;
  uint64_t ack_frequency = 0;
  uint64_t crypto = 0;
  uint64_t connection_close = 0;
  uint64_t data_blocked = 0;
  uint64_t datagram = 0;
  uint8_t handshake_done = 0;  // saturates at 255
  uint64_t immediate_ack = 0;
  uint64_t max_data = 0;
  uint64_t max_stream_data = 0;
  uint64_t max_streams_bidi = 0;
  uint64_t max_streams_uni = 0;
  uint64_t new_connection_id = 0;
  uint64_t new_token = 0;
  uint64_t path_challenge = 0;
  uint64_t path_response = 0;
  uint64_t ping = 0;
  uint64_t reset_stream = 0;
  uint64_t retire_connection_id = 0;
  uint64_t stream_data_blocked = 0;
  uint64_t streams_blocked_bidi = 0;
  uint64_t streams_blocked_uni = 0;
  uint64_t stop_sending = 0;
  uint64_t stream = 0;

  void record(const Frame& f);
  friend bool operator==(const FrameStats&, const FrameStats&) = default;
};

}  // namespace ferrule::proto
