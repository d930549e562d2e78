/*
 * Converts QUIC frames between their wire form and the Frame variant. Iter walks a packet payload:
 * next reads a type varint and decode dispatches on it, returning a typed frame or an
 * InvalidFrame; after the first error the rest of the payload is skipped, so iteration stops. A
 * decoded ACK frame keeps its range section as raw bytes, which AckIter later expands and
 * encode_frame writes back unchanged. Ack::encode and encode_within build ACK frames from a range
 * set whose last range is the highest, encode_frame writes any frame, and Frame::ty, debug_string
 * and FrameStats::record each switch over the same variant.
 */
#include "ferrule/proto/frame.h"

#include <limits>

#include "debug_text.h"
#include "vorn/overloaded.h"

namespace ferrule::proto {

// ---- ACK ranges ----------------------------------------------------------------------

std::optional<Range> AckIter::next() {
  // Each call yields one range, highest first; largest_ holds the top packet number of the range
  // about to be read.
  if (!r_.has_remaining()) return std::nullopt;
  auto len = r_.get_var();
  if (!len || *len > largest_) {  // cannot happen for validated bytes; end rather than wrap
    r_.skip_rest();
    return std::nullopt;
  }
  // Ranges are half-open: with largest_ 10 and len 2 this yields [8, 11), that is packets 8, 9 and
  // 10.
  Range range{largest_ - *len, largest_ + 1};
  if (r_.has_remaining()) {
    // The gap is read ahead so that largest_ already points at the next range's top; the first
    // length in the bytes has no gap before it.
    auto gap = r_.get_var();
    // The next range ends gap + 1 packets below this one's bottom, so the top drops by len + gap +
    // 2: largest_ 10, len 2 and gap 2 give 4, and a following len 2 yields [2, 5). A step that
    // would go below packet 0 ends iteration instead of wrapping.
    if (!gap || *gap + *len + 2 > largest_) {
      r_.skip_rest();
    } else {
      largest_ -= *len + *gap + 2;
    }
  }
  return range;
}

// Writes one ACK frame holding every range in the set; an empty set writes nothing. Example:
// ranges [2, 5) and [8, 11) encode largest 10, count 1, first length 2, then gap 2 (8 - 5 - 1) and
// length 2.
void frame::Ack::encode(uint64_t delay, const ArrayRangeSet& ranges,
                        const std::optional<EcnCounts>& ecn, std::vector<uint8_t>& buf) {
  const size_t n = ranges.size();
  if (n == 0) return;
  const Range& highest = ranges[n - 1];
  // The ECN type is chosen only when counts are supplied, and the counts are then appended after
  // the ranges.
  write_var(buf, ecn ? FrameType::kAckEcn.value() : FrameType::kAck.value());
  // end is exclusive, so the largest acknowledged packet is end - 1 of the highest range.
  write_var(buf, highest.end - 1);
  write_var(buf, delay);
  // The count excludes the highest range, which is written as the first range rather than as a
  // gap/length pair; lengths are written minus one.
  write_var(buf, n - 1);
  write_var(buf, highest.length() - 1);
  uint64_t prev_start = highest.start;
  // Walks downward from the second-highest range; with n == 1 the test fails at once and no pairs
  // are written.
  for (size_t i = n - 1; i-- > 0;) {
    const Range& r = ranges[i];
    // The gap is the number of missing packets minus one, measured from prev_start, the bottom of
    // the range written just before.
    write_var(buf, prev_start - r.end - 1);
    write_var(buf, r.length() - 1);
    prev_start = r.start;
  }
  if (ecn) {
    write_var(buf, ecn->ect0);
    write_var(buf, ecn->ect1);
    write_var(buf, ecn->ce);
  }
}

// Writes an ACK frame of at most max_len bytes, dropping the lowest ranges that don't fit, and
// returns how many ranges were written; 0 means nothing was written, because the set is empty or
// the highest range alone exceeds max_len.
size_t frame::Ack::encode_within(uint64_t delay, const ArrayRangeSet& ranges,
                                 const std::optional<EcnCounts>& ecn, std::vector<uint8_t>& buf,
                                 size_t max_len) {
  const size_t n = ranges.size();
  if (n == 0) return 0;
  const Range& highest = ranges[n - 1];
  // The type, largest, delay, first length and ECN counts are needed whatever the range count, so
  // they are summed once.
  size_t fixed = varint_size(ecn ? FrameType::kAckEcn.value() : FrameType::kAck.value()) +
                 varint_size(highest.end - 1) + varint_size(delay) + varint_size(highest.length() - 1);
  if (ecn) fixed += varint_size(ecn->ect0) + varint_size(ecn->ect1) + varint_size(ecn->ce);
  // Grow the frame one range at a time, highest first, while it still fits.
  size_t count = 0;
  size_t pairs = 0;
  uint64_t prev_start = highest.start;
  // Trial k covers the k highest ranges. The count varint is sized on each trial because k - 1 may
  // need more bytes as k grows; in QUIC varints 63 fits in one byte and 64 needs two.
  for (size_t k = 1; k <= n; ++k) {
    if (k > 1) {
      const Range& r = ranges[n - k];
      pairs += varint_size(prev_start - r.end - 1) + varint_size(r.length() - 1);
      prev_start = r.start;
    }
    // The total only grows with k, so the first trial that overflows ends the search.
    if (fixed + varint_size(k - 1) + pairs > max_len) break;
    count = k;
  }
  if (count == 0) return 0;
  // This pass writes the same fields as Ack::encode but stops after count ranges, so buf grows by
  // exactly the size measured above.
  write_var(buf, ecn ? FrameType::kAckEcn.value() : FrameType::kAck.value());
  write_var(buf, highest.end - 1);
  write_var(buf, delay);
  write_var(buf, count - 1);
  write_var(buf, highest.length() - 1);
  prev_start = highest.start;
  // k = 1 is the highest range, already written as the first range, so the pairs start from k = 2.
  for (size_t k = 2; k <= count; ++k) {
    const Range& r = ranges[n - k];
    write_var(buf, prev_start - r.end - 1);
    write_var(buf, r.length() - 1);
    prev_start = r.start;
  }
  if (ecn) {
    write_var(buf, ecn->ect0);
    write_var(buf, ecn->ect1);
    write_var(buf, ecn->ce);
  }
  return count;
}

// Always uses the length-prefixed DATAGRAM type, so other frames may follow it in the same packet.
void frame::Datagram::encode(std::vector<uint8_t>& buf) const {
  write_var(buf, FrameType::kDatagramLen.value());
  write_var(buf, data.size());
  write_bytes(buf, data.span());
}

// ---- Decoding --------------------------------------------------------------------------

vorn::Result<Iter, TransportError> Iter::make(Bytes payload) {
  // A packet must carry at least one frame, so an empty payload is a protocol violation rather
  // than an empty iteration.
  if (payload.empty()) return vorn::err(TransportError::protocol_violation("packet payload is empty"));
  return Iter(std::move(payload));
}

// Returns nullopt at the end of the payload, otherwise one decoded frame or one error.
std::optional<vorn::Result<Frame, InvalidFrame>> Iter::next() {
  if (!r_.has_remaining()) return std::nullopt;
  auto ty = r_.get_var();
  if (!ty) {
    // Skipping the rest makes the following call return nullopt, so a caller sees at most one
    // error per payload.
    r_.skip_rest();
    return vorn::Result<Frame, InvalidFrame>(
        vorn::err(InvalidFrame{std::nullopt, InvalidFrame::kUnexpectedEnd}));
  }
  // Stored before decoding so that the error can name the type that failed, unknown types
  // included.
  last_type_ = FrameType(*ty);
  auto f = decode(*ty);
  if (!f) {
    r_.skip_rest();
    return vorn::Result<Frame, InvalidFrame>(vorn::err(InvalidFrame{last_type_, f.error()}));
  }
  return vorn::Result<Frame, InvalidFrame>(std::move(*f));
}

// Reads a varint length, then that many bytes as a slice of the payload; a length past the
// remaining input counts as an unexpected end.
vorn::Result<Bytes, std::string_view> Iter::take_len_prefixed() {
  auto len = r_.get_var();
  if (!len || *len > r_.remaining()) return vorn::err(InvalidFrame::kUnexpectedEnd);
  size_t start = r_.position();
  (void)r_.skip(static_cast<size_t>(*len));
  return bytes_.slice(start, r_.position());
}

// Serves frames without a length field, whose data runs to the end of the packet.
Bytes Iter::take_rest() {
  size_t start = r_.position();
  r_.skip_rest();
  return bytes_.slice(start, r_.position());
}

// Reads a varint field or ends the frame with "unexpected end".
#define FERRULE_VAR(name)                                           \
  uint64_t name;                                                    \
  do {                                                              \
    auto name##_read = r_.get_var();                                \
    if (!name##_read) return vorn::err(InvalidFrame::kUnexpectedEnd); \
    name = *name##_read;                                            \
  } while (0)

// Declares name as the length-prefixed bytes, or returns the read error from the enclosing decode.
#define FERRULE_LEN_PREFIXED(name)                 \
  auto name##_read = take_len_prefixed();          \
  if (!name##_read) return vorn::err(name##_read.error()); \
  Bytes name = std::move(*name##_read)

// Decodes the body of a frame whose type varint ty has already been read, leaving the reader just
// past the frame. Fixed types are handled in the switch; the STREAM and DATAGRAM families, whose
// low bits are flags, are matched afterwards.
vorn::Result<Frame, std::string_view> Iter::decode(uint64_t ty) {
  using namespace frame;
  switch (ty) {
    case 0x00: return Frame(Padding{});
    case 0x01: return Frame(Ping{});
    case 0x1e: return Frame(HandshakeDone{});
    case 0x1f: return Frame(ImmediateAck{});
    case 0x02:
    case 0x03: {
      FERRULE_VAR(largest);
      FERRULE_VAR(delay);
      FERRULE_VAR(count);
      // start marks the first-range field: the bytes from here to the end of the pairs become
      // Ack::additional, which AckIter and encode_frame read later.
      size_t start = r_.position();
      FERRULE_VAR(first);
      // The first range may reach down to packet 0 but not below it.
      if (first > largest) return vorn::err(InvalidFrame::kMalformed);
      // smallest tracks the lowest acknowledged packet so far: largest 10 and first 2 give 8, then
      // gap 2 gives 4 and len 2 gives 2.
      uint64_t smallest = largest - first;
      // Each pair takes at least two bytes, so a huge count ends at the input's end.
      for (uint64_t i = 0; i < count; ++i) {
        FERRULE_VAR(gap);
        // Each step is checked before subtracting, so a range reaching below packet 0 is rejected
        // instead of wrapping.
        if (smallest < gap + 2) return vorn::err(InvalidFrame::kMalformed);
        smallest -= gap + 2;
        FERRULE_VAR(len);
        if (smallest < len) return vorn::err(InvalidFrame::kMalformed);
        smallest -= len;
      }
      // The ECN counts come after the ranges, so they are read after the slice is cut and are not
      // part of it.
      Ack ack{largest, delay, bytes_.slice(start, r_.position()), std::nullopt};
      if (ty == 0x03) {
        FERRULE_VAR(ect0);
        FERRULE_VAR(ect1);
        FERRULE_VAR(ce);
        ack.ecn = EcnCounts{ect0, ect1, ce};
      }
      return Frame(std::move(ack));
    }
    case 0x04: {
      FERRULE_VAR(id);
      FERRULE_VAR(code);
      FERRULE_VAR(final_offset);
      return Frame(ResetStream{StreamId(id), VarInt::from_u64_bounded(code), final_offset});
    }
    case 0x05: {
      FERRULE_VAR(id);
      FERRULE_VAR(code);
      return Frame(StopSending{StreamId(id), VarInt::from_u64_bounded(code)});
    }
    case 0x06: {
      FERRULE_VAR(offset);
      FERRULE_LEN_PREFIXED(data);
      return Frame(Crypto{offset, std::move(data)});
    }
    case 0x07: {
      FERRULE_LEN_PREFIXED(token);
      return Frame(NewToken{std::move(token)});
    }
    case 0x10: {
      FERRULE_VAR(v);
      return Frame(MaxData{v});
    }
    case 0x11: {
      FERRULE_VAR(id);
      FERRULE_VAR(offset);
      return Frame(MaxStreamData{StreamId(id), offset});
    }
    case 0x12:
    case 0x13: {
      FERRULE_VAR(count);
      // The low bit of the type picks the direction: 0x12 is bidirectional, 0x13 unidirectional;
      // STREAMS_BLOCKED below uses 0x16 and 0x17 the same way.
      return Frame(MaxStreams{ty == 0x12 ? Dir::kBi : Dir::kUni, count});
    }
    case 0x14: {
      FERRULE_VAR(offset);
      return Frame(DataBlocked{offset});
    }
    case 0x15: {
      FERRULE_VAR(id);
      FERRULE_VAR(offset);
      return Frame(StreamDataBlocked{StreamId(id), offset});
    }
    case 0x16:
    case 0x17: {
      FERRULE_VAR(limit);
      return Frame(StreamsBlocked{ty == 0x16 ? Dir::kBi : Dir::kUni, limit});
    }
    case 0x18: {
      FERRULE_VAR(sequence);
      FERRULE_VAR(retire_prior_to);
      // A frame that retires IDs above its own sequence number is rejected as malformed.
      if (retire_prior_to > sequence) return vorn::err(InvalidFrame::kMalformed);
      // The connection ID length is a single byte, not a varint, and must lie between 1 and
      // kMaxCidSize.
      auto len = r_.get_u8();
      if (!len) return vorn::err(InvalidFrame::kUnexpectedEnd);
      if (*len == 0 || *len > kMaxCidSize) return vorn::err(InvalidFrame::kMalformed);
      auto cid = r_.take(*len);
      if (!cid) return vorn::err(InvalidFrame::kUnexpectedEnd);
      // The reset token has a fixed size, so it is taken without a length prefix.
      auto token = r_.take(kResetTokenSize);
      if (!token) return vorn::err(InvalidFrame::kUnexpectedEnd);
      return Frame(NewConnectionId{sequence, retire_prior_to, ConnectionId(*cid),
                                   ResetToken::from(token->first<kResetTokenSize>())});
    }
    case 0x19: {
      FERRULE_VAR(sequence);
      return Frame(RetireConnectionId{sequence});
    }
    case 0x1a:
    case 0x1b: {
      // Path challenge and response data is a fixed 8-byte value, read with get_u64 to match
      // write_u64 in encode_frame.
      auto token = r_.get_u64();
      if (!token) return vorn::err(InvalidFrame::kUnexpectedEnd);
      if (ty == 0x1a) return Frame(PathChallenge{*token});
      return Frame(PathResponse{*token});
    }
    case 0x1c: {
      FERRULE_VAR(code);
      FERRULE_VAR(frame_type);
      FERRULE_LEN_PREFIXED(reason);
      std::optional<FrameType> ft;
      // Zero is stored as an absent frame type; any other value, known or not, is kept as a
      // FrameType.
      if (frame_type != 0) ft = FrameType(frame_type);
      return Frame(Close(ConnectionClose{Code(code), ft, std::move(reason)}));
    }
    case 0x1d: {
      FERRULE_VAR(code);
      FERRULE_LEN_PREFIXED(reason);
      return Frame(Close(ApplicationClose{VarInt::from_u64_bounded(code), std::move(reason)}));
    }
    case 0xaf: {
      FERRULE_VAR(sequence);
      FERRULE_VAR(threshold);
      FERRULE_VAR(max_ack_delay);
      FERRULE_VAR(reordering);
      return Frame(AckFrequency{sequence, threshold, max_ack_delay, reordering});
    }
    default:
      break;
  }
  // The low bits of STREAM types 0x08 to 0x0f are flags, tested through kStreamOffBit,
  // kStreamLenBit and kStreamFinBit.
  if (ty >= 0x08 && ty <= 0x0f) {
    FERRULE_VAR(id);
    // Without the offset flag the data starts at stream offset 0.
    uint64_t offset = 0;
    if (ty & kStreamOffBit) {
      FERRULE_VAR(off);
      offset = off;
    }
    Bytes data;
    if (ty & kStreamLenBit) {
      FERRULE_LEN_PREFIXED(prefixed);
      data = std::move(prefixed);
    } else {
      // Without the length flag the data runs to the end of the payload, so such a frame must be
      // the packet's last.
      data = take_rest();
    }
    return Frame(Stream{StreamId(id), offset, (ty & kStreamFinBit) != 0, std::move(data)});
  }
  if (ty == 0x30 || ty == 0x31) {
    // As with STREAM, the length flag decides whether the data is prefixed or runs to the end of
    // the payload.
    if (ty & kDatagramLenBit) {
      FERRULE_LEN_PREFIXED(data);
      return Frame(Datagram{std::move(data)});
    }
    return Frame(Datagram{take_rest()});
  }
  // An unknown type fails the rest of the payload, since its length is unknown and the following
  // frames cannot be located.
  return vorn::err(InvalidFrame::kInvalidFrameId);
}

#undef FERRULE_VAR
#undef FERRULE_LEN_PREFIXED

// ---- Frame queries --------------------------------------------------------------------

FrameType Frame::ty() const {
  using namespace frame;
  return std::visit(
      vorn::Overloaded{
          [](const Padding&) { return FrameType::kPadding; },
          [](const Ping&) { return FrameType::kPing; },
          [](const Ack&) { return FrameType::kAck; },
          [](const ResetStream&) { return FrameType::kResetStream; },
          [](const StopSending&) { return FrameType::kStopSending; },
          [](const Crypto&) { return FrameType::kCrypto; },
          [](const NewToken&) { return FrameType::kNewToken; },
          [](const Stream& s) {
            // The offset and FIN flags follow the frame's fields; a zero offset leaves the offset
            // flag clear, as in encode_frame.
            uint64_t t = FrameType::kStream.value();
            if (s.offset != 0) t |= kStreamOffBit;
            if (s.fin) t |= kStreamFinBit;
            return FrameType(t);
          },
          [](const MaxData&) { return FrameType::kMaxData; },
          [](const MaxStreamData&) { return FrameType::kMaxStreamData; },
          [](const MaxStreams& m) {
            return m.dir == Dir::kBi ? FrameType::kMaxStreamsBidi : FrameType::kMaxStreamsUni;
          },
          [](const DataBlocked&) { return FrameType::kDataBlocked; },
          [](const StreamDataBlocked&) { return FrameType::kStreamDataBlocked; },
          [](const StreamsBlocked& s) {
            return s.dir == Dir::kBi ? FrameType::kStreamsBlockedBidi
                                     : FrameType::kStreamsBlockedUni;
          },
          [](const NewConnectionId&) { return FrameType::kNewConnectionId; },
          [](const RetireConnectionId&) { return FrameType::kRetireConnectionId; },
          [](const PathChallenge&) { return FrameType::kPathChallenge; },
          [](const PathResponse&) { return FrameType::kPathResponse; },
          [](const Close& c) { return c.ty(); },
          [](const Datagram&) { return FrameType::kDatagram; },
          [](const AckFrequency&) { return FrameType::kAckFrequency; },
          [](const ImmediateAck&) { return FrameType::kImmediateAck; },
          [](const HandshakeDone&) { return FrameType::kHandshakeDone; },
      },
      static_cast<const FrameVariant&>(*this));
}

std::string Frame::debug_string() const {
  using namespace frame;
  using detail::debug_bytes;
  auto n = [](uint64_t v) { return std::to_string(v); };
  auto sid = [](StreamId id) { return "StreamId(" + std::to_string(id.value()) + ")"; };
  auto dir = [](Dir d) { return std::string(d == Dir::kBi ? "Bi" : "Uni"); };
  return std::visit(
      vorn::Overloaded{
          [](const Padding&) -> std::string { return "Padding"; },
          [](const Ping&) -> std::string { return "Ping"; },
          [&](const Ack& a) {
            std::string s = "Ack { largest: " + n(a.largest) + ", delay: " + n(a.delay) + ", ecn: ";
            s += a.ecn ? "Some(EcnCounts { ect0: " + n(a.ecn->ect0) + ", ect1: " + n(a.ecn->ect1) +
                             ", ce: " + n(a.ecn->ce) + " })"
                       : "None";
            s += ", ranges: [";
            // Ranges are expanded from the raw bytes with AckIter, highest first, and printed
            // inclusively: the half-open [8, 11) shows as 8..=10.
            auto it = a.iter();
            bool first = true;
            while (auto r = it.next()) {
              if (!first) s += ", ";
              first = false;
              s += n(r->start) + "..=" + n(r->end - 1);
            }
            return s + "] }";
          },
          [&](const ResetStream& f) {
            return "ResetStream { id: " + sid(f.id) + ", error_code: " + f.error_code.to_string() +
                   ", final_offset: " + n(f.final_offset) + " }";
          },
          [&](const StopSending& f) {
            return "StopSending { id: " + sid(f.id) + ", error_code: " + f.error_code.to_string() + " }";
          },
          [&](const Crypto& f) {
            return "Crypto { offset: " + n(f.offset) + ", data: " + debug_bytes(f.data.span()) + " }";
          },
          [&](const NewToken& f) { return "NewToken { token: " + debug_bytes(f.token.span()) + " }"; },
          [&](const Stream& f) {
            return "Stream { id: " + sid(f.id) + ", offset: " + n(f.offset) +
                   ", fin: " + (f.fin ? "true" : "false") + ", data: " + debug_bytes(f.data.span()) + " }";
          },
          [&](const MaxData& f) { return "MaxData(" + n(f.value) + ")"; },
          [&](const MaxStreamData& f) {
            return "MaxStreamData { id: " + sid(f.id) + ", offset: " + n(f.offset) + " }";
          },
          [&](const MaxStreams& f) {
            return "MaxStreams { dir: " + dir(f.dir) + ", count: " + n(f.count) + " }";
          },
          [&](const DataBlocked& f) { return "DataBlocked { offset: " + n(f.offset) + " }"; },
          [&](const StreamDataBlocked& f) {
            return "StreamDataBlocked { id: " + sid(f.id) + ", offset: " + n(f.offset) + " }";
          },
          [&](const StreamsBlocked& f) {
            return "StreamsBlocked { dir: " + dir(f.dir) + ", limit: " + n(f.limit) + " }";
          },
          [&](const NewConnectionId& f) {
            std::string id = "[";
            // Connection ID bytes are listed as comma-separated decimal numbers.
            for (size_t i = 0; i < f.id.size(); ++i) id += (i ? ", " : "") + n(f.id[i]);
            return "NewConnectionId { sequence: " + n(f.sequence) +
                   ", retire_prior_to: " + n(f.retire_prior_to) + ", id: " + id +
                   "], reset_token: ResetToken(" + debug_bytes(f.reset_token.span()) + ") }";
          },
          [&](const RetireConnectionId& f) {
            return "RetireConnectionId { sequence: " + n(f.sequence) + " }";
          },
          [&](const PathChallenge& f) { return "PathChallenge(" + n(f.token) + ")"; },
          [&](const PathResponse& f) { return "PathResponse(" + n(f.token) + ")"; },
          [](const Close& c) { return "Close(" + c.debug_string() + ")"; },
          [&](const Datagram& f) { return "Datagram { data: " + debug_bytes(f.data.span()) + " }"; },
          [&](const AckFrequency& f) {
            return "AckFrequency { sequence: " + n(f.sequence) +
                   ", ack_eliciting_threshold: " + n(f.ack_eliciting_threshold) +
                   ", request_max_ack_delay: " + n(f.request_max_ack_delay) +
                   ", reordering_threshold: " + n(f.reordering_threshold) + " }";
          },
          [](const ImmediateAck&) -> std::string { return "ImmediateAck"; },
          [](const HandshakeDone&) -> std::string { return "HandshakeDone"; },
      },
      static_cast<const FrameVariant&>(*this));
}

// ---- Encoding ---------------------------------------------------------------------------

void encode_frame(const Frame& f, std::vector<uint8_t>& buf) {
  using namespace frame;
  // Writes the type varint for frames whose type doesn't depend on flags.
  auto ty = [&](FrameType t) { write_var(buf, t.value()); };
  std::visit(
      vorn::Overloaded{
          [&](const Padding&) { ty(FrameType::kPadding); },
          [&](const Ping&) { ty(FrameType::kPing); },
          [&](const Ack& a) {
            ty(a.ecn ? FrameType::kAckEcn : FrameType::kAck);
            write_var(buf, a.largest);
            write_var(buf, a.delay);
            // The additional-range count is implied by the validated raw bytes.
            uint64_t count = 0;
            {
              // additional begins with the first-range length, which is skipped; each remaining
              // gap/length pair adds one to the count. Bytes for first 2, gap 2 and len 2 give a
              // count of 1.
              Reader r(a.additional.span());
              (void)r.get_var();
              while (r.has_remaining()) {
                (void)r.get_var();
                (void)r.get_var();
                ++count;
              }
            }
            write_var(buf, count);
            // The range bytes are written unchanged, so the output matches the range section that
            // was decoded.
            write_bytes(buf, a.additional.span());
            if (a.ecn) {
              write_var(buf, a.ecn->ect0);
              write_var(buf, a.ecn->ect1);
              write_var(buf, a.ecn->ce);
            }
          },
          [&](const ResetStream& s) {
            ty(FrameType::kResetStream);
            write_var(buf, s.id.value());
            write_var(buf, s.error_code.into_inner());
            write_var(buf, s.final_offset);
          },
          [&](const StopSending& s) {
            ty(FrameType::kStopSending);
            write_var(buf, s.id.value());
            write_var(buf, s.error_code.into_inner());
          },
          [&](const Crypto& c) {
            ty(FrameType::kCrypto);
            write_var(buf, c.offset);
            write_var(buf, c.data.size());
            write_bytes(buf, c.data.span());
          },
          [&](const NewToken& t) {
            ty(FrameType::kNewToken);
            write_var(buf, t.token.size());
            write_bytes(buf, t.token.span());
          },
          [&](const Stream& s) {
            // Stream frames are always written with an explicit length, so another frame may
            // follow; the offset field is omitted when it is 0, and its flag then stays clear.
            uint64_t t = FrameType::kStream.value() | kStreamLenBit;
            if (s.offset != 0) t |= kStreamOffBit;
            if (s.fin) t |= kStreamFinBit;
            write_var(buf, t);
            write_var(buf, s.id.value());
            if (s.offset != 0) write_var(buf, s.offset);
            write_var(buf, s.data.size());
            write_bytes(buf, s.data.span());
          },
          [&](const MaxData& m) {
            ty(FrameType::kMaxData);
            write_var(buf, m.value);
          },
          [&](const MaxStreamData& m) {
            ty(FrameType::kMaxStreamData);
            write_var(buf, m.id.value());
            write_var(buf, m.offset);
          },
          [&](const MaxStreams& m) {
            ty(m.dir == Dir::kBi ? FrameType::kMaxStreamsBidi : FrameType::kMaxStreamsUni);
            write_var(buf, m.count);
          },
          [&](const DataBlocked& d) {
            ty(FrameType::kDataBlocked);
            write_var(buf, d.offset);
          },
          [&](const StreamDataBlocked& d) {
            ty(FrameType::kStreamDataBlocked);
            write_var(buf, d.id.value());
            write_var(buf, d.offset);
          },
          [&](const StreamsBlocked& s) {
            ty(s.dir == Dir::kBi ? FrameType::kStreamsBlockedBidi : FrameType::kStreamsBlockedUni);
            write_var(buf, s.limit);
          },
          [&](const NewConnectionId& n) {
            ty(FrameType::kNewConnectionId);
            write_var(buf, n.sequence);
            write_var(buf, n.retire_prior_to);
            // The ID length goes out as one byte, matching the decoder's get_u8.
            write_u8(buf, static_cast<uint8_t>(n.id.size()));
            write_bytes(buf, n.id.span());
            write_bytes(buf, n.reset_token.span());
          },
          [&](const RetireConnectionId& r) {
            ty(FrameType::kRetireConnectionId);
            write_var(buf, r.sequence);
          },
          [&](const PathChallenge& p) {
            ty(FrameType::kPathChallenge);
            write_u64(buf, p.token);
          },
          [&](const PathResponse& p) {
            ty(FrameType::kPathResponse);
            write_u64(buf, p.token);
          },
          [&](const Close& c) { c.encode(buf, std::numeric_limits<size_t>::max()); },
          [&](const Datagram& d) { d.encode(buf); },
          [&](const AckFrequency& a) {
            ty(FrameType::kAckFrequency);
            write_var(buf, a.sequence);
            write_var(buf, a.ack_eliciting_threshold);
            write_var(buf, a.request_max_ack_delay);
            write_var(buf, a.reordering_threshold);
          },
          [&](const ImmediateAck&) { ty(FrameType::kImmediateAck); },
          [&](const HandshakeDone&) { ty(FrameType::kHandshakeDone); },
      },
      static_cast<const FrameVariant&>(f));
}

// ---- Counters -------------------------------------------------------------------------------

void FrameStats::record(const Frame& f) {
  using namespace frame;
  // Counts each frame by kind; PADDING is not counted, and MAX_STREAMS and STREAMS_BLOCKED are
  // split by direction.
  std::visit(
      vorn::Overloaded{
          [](const Padding&) {},
          [this](const Ping&) { ++ping; },
          [this](const Ack&) { ++acks; },
          [this](const ResetStream&) { ++reset_stream; },
          [this](const StopSending&) { ++stop_sending; },
          [this](const Crypto&) { ++crypto; },
          [this](const NewToken&) { ++new_token; },
          [this](const Stream&) { ++stream; },
          [this](const MaxData&) { ++max_data; },
          [this](const MaxStreamData&) { ++max_stream_data; },
          [this](const MaxStreams& m) { ++(m.dir == Dir::kBi ? max_streams_bidi : max_streams_uni); },
          [this](const DataBlocked&) { ++data_blocked; },
          [this](const StreamDataBlocked&) { ++stream_data_blocked; },
          [this](const StreamsBlocked& s) {
            ++(s.dir == Dir::kBi ? streams_blocked_bidi : streams_blocked_uni);
          },
          [this](const NewConnectionId&) { ++new_connection_id; },
          [this](const RetireConnectionId&) { ++retire_connection_id; },
          [this](const PathChallenge&) { ++path_challenge; },
          [this](const PathResponse&) { ++path_response; },
          [this](const Close&) { ++connection_close; },
          [this](const Datagram&) { ++datagram; },
          [this](const AckFrequency&) { ++ack_frequency; },
          [this](const ImmediateAck&) { ++immediate_ack; },
          [this](const HandshakeDone&) {
            // This counter stops at 255 instead of wrapping.
            if (handshake_done < 255) ++handshake_done;
          },
      },
      static_cast<const FrameVariant&>(f));
}

}  // namespace ferrule::proto
