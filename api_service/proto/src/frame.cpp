/*
 * Splits a byte stream into length-prefixed frames, each a four-byte big-endian body length
 * followed by that many body bytes. frame_header writes the prefix and parse_frame_header reads
 * it, refusing any length above the caller's limit. FrameReader buffers fed bytes and hands out
 * one complete body per next() call, and finish() reports bytes left over at the end of the
 * stream. A refused length leaves the reader failed, and it repeats that error on every later
 * call.
 */
#include "vorn/wire/frame.h"

namespace vorn::wire {

std::array<std::uint8_t, kFrameHeaderSize> frame_header(std::uint32_t body_length) {
  // The most significant byte goes first, so 0x01020304 becomes 01 02 03 04.
  return {static_cast<std::uint8_t>(body_length >> 24), static_cast<std::uint8_t>(body_length >> 16),
          static_cast<std::uint8_t>(body_length >> 8), static_cast<std::uint8_t>(body_length)};
}

Result<std::uint32_t, WireError> parse_frame_header(
    std::span<const std::uint8_t, kFrameHeaderSize> header, std::uint32_t limit) {
  const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                               (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
  // The limit is checked as soon as the header is read, so an oversized frame fails before any of
  // its body arrives.
  if (length > limit) return err(WireError::too_large(length));
  return length;
}

void FrameReader::feed(std::span<const std::uint8_t> bytes) {
  // Once failed, the reader drops new bytes, and next and finish keep returning the stored error.
  if (failed_) return;
  // Drop consumed frames before growing, so a long-lived link holds at most what is unread.
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > 0 && pos_ >= buf_.size() / 2) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

Result<std::optional<Bytes>, WireError> FrameReader::next() {
  if (failed_) return err(*failed_);
  // An empty optional means wait for more bytes, not an error.
  if (buffered() < kFrameHeaderSize) return std::optional<Bytes>{};
  const auto* start = buf_.data() + pos_;
  auto length = parse_frame_header(std::span<const std::uint8_t, kFrameHeaderSize>(start, kFrameHeaderSize), limit_);
  if (!length) {
    // The error is stored because the stream cannot be resynchronised past a bad length.
    failed_ = length.error();
    return err(*failed_);
  }
  // The header is whole but the body is not, so pos_ stays on the header and the next call parses
  // it again.
  if (buffered() - kFrameHeaderSize < *length) return std::optional<Bytes>{};
  Bytes body(start + kFrameHeaderSize, start + kFrameHeaderSize + *length);
  // The consumed bytes stay in buf_ until a later feed compacts them.
  pos_ += kFrameHeaderSize + *length;
  return std::optional<Bytes>(std::move(body));
}

Result<void, WireError> FrameReader::finish() const {
  if (failed_) return err(*failed_);
  // Any held byte, even part of a header, means the stream stopped inside a frame.
  if (buffered() > 0) return err(WireError::truncated(buffered()));
  return {};
}

}  // namespace vorn::wire
